#pragma once
#include <string>
#include <string_view>

namespace varnel {

// Inserts `item`, written with a separating comma after it, right after the "{" or
// "[" at `open`. In an empty object or array that comma would be a trailing comma,
// which Xray's loader refuses, so it is dropped there.
void InsertJsonItem(std::string& text, size_t open, std::string_view item);

// InsertJsonItem after the first "{" of the text; false when there is none.
bool InsertAfterFirstBrace(std::string& text, std::string_view item);

// The text without its last comma.
std::string WithoutLastComma(std::string text);

}  // namespace varnel
