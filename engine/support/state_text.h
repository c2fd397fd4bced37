#pragma once
// The line format of the small state files the engines keep between runs: one record
// per line, tab-separated fields, where a field escapes "%", tab, CR and LF as %XX.
#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

std::string EscapeField(const std::string& text);
// False on a malformed escape.
bool UnescapeField(const std::string& text, std::string* out);
// The pieces between separators; one piece for a text without any.
std::vector<std::string> SplitText(const std::string& text, char separator);
// Raw bytes as lowercase hexadecimal, and back (false on an odd length or a non-digit).
std::string HexField(const std::vector<std::uint8_t>& bytes);
bool UnhexField(const std::string& text, std::vector<std::uint8_t>* bytes);
// A decimal number of at most 32 bits, digits only; false otherwise.
bool DecimalField(const std::string& text, std::uint32_t* value);
// The same for 64 bits.
bool DecimalField(const std::string& text, std::uint64_t* value);
// Lines split at LF, a CR before it dropped.
std::vector<std::string> TextLines(const std::string& text);

}  // namespace varnel
