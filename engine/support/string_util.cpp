/*
 * Converts paths to and from UTF-8 text, turning any conversion exception into an empty result,
 * and quotes a path with backslash escapes.
 */
#include "engine/support/string_util.h"

namespace varnel {

std::string PathUtf8(const std::filesystem::path& path) {
  try {
    const auto text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    return std::string();
  }
}

std::filesystem::path PathFromUtf8(const std::string& text) {
  try {
    return std::filesystem::u8path(text);
  } catch (...) {
    return std::filesystem::path();
  }
}

std::string QuotedPath(const std::filesystem::path& path) {
  std::string out = "\"";
  for (char c : PathUtf8(path)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace varnel
