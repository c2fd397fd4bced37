/*
 * Encodes and decodes the fields of the tab-separated state lines: percent escapes for text,
 * lowercase hex for bytes, strict decimal for numbers, and splitting into lines and fields.
 */
#include "engine/support/state_text.h"

namespace varnel {
namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string EscapeField(const std::string& text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      // The escape sign itself is escaped, so a literal "%" and an escape decode apart: "50%\t"
      // becomes "50%25%09".
      case '%': out += "%25"; break;
      case '\t': out += "%09"; break;
      case '\n': out += "%0A"; break;
      case '\r': out += "%0D"; break;
      default: out += c;
    }
  }
  return out;
}

bool UnescapeField(const std::string& text, std::string* out) {
  out->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      *out += text[i];
      continue;
    }
    // Fewer than two characters after "%" is malformed; any two hex digits of either case decode,
    // not only the four EscapeField writes. On failure `out` holds what was decoded so far.
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    *out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return true;
}

std::string HexField(const std::vector<std::uint8_t>& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

bool UnhexField(const std::string& text, std::vector<std::uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  bytes->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = HexDigit(text[i]);
    const int low = HexDigit(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return true;
}

bool DecimalField(const std::string& text, std::uint32_t* value) {
  std::uint64_t n = 0;
  // Ten digits can still exceed 32 bits: "4294967296" parses as 64 bits, then fails the range
  // test.
  if (text.size() > 10 || !DecimalField(text, &n) || n > 0xffffffffu) return false;
  *value = static_cast<std::uint32_t>(n);
  return true;
}

bool DecimalField(const std::string& text, std::uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // n * 10 + digit stays within 64 bits exactly when n <= (UINT64_MAX - digit) / 10, so
    // "18446744073709551616" fails at its last digit.
    if (n > (UINT64_MAX - digit) / 10) return false;
    n = n * 10 + digit;
  }
  *value = n;
  return true;
}

std::vector<std::string> SplitText(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find(separator, start);
    // Adjacent separators give empty pieces: "a,,b" splits into "a", "", "b", and a trailing
    // separator adds a final empty piece.
    parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return parts;
    start = end + 1;
  }
}

std::vector<std::string> TextLines(const std::string& text) {
  std::vector<std::string> lines = SplitText(text, '\n');
  for (std::string& line : lines) {
    // Only one CR per line is dropped; a text ending in LF yields a last empty line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
  }
  return lines;
}

}  // namespace varnel
