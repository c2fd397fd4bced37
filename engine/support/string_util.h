#pragma once
#include <filesystem>
#include <string>

namespace varnel {

// The path as "quoted form": enclosed in double quotes, each backslash and double
// quote inside preceded by a backslash. UTF-8.
std::string QuotedPath(const std::filesystem::path& path);

// UTF-8 text of a path; never throws.
std::string PathUtf8(const std::filesystem::path& path);
// The path UTF-8 `text` names; empty when it is not valid UTF-8. Never throws.
std::filesystem::path PathFromUtf8(const std::string& text);

}  // namespace varnel
