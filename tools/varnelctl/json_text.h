/*
 * Turns text and scalar values into JSON. JsonQuoted escapes one string, and JsonObjectWriter
 * prints a single object to a stream with each member on its own indented line. The writer opens
 * the brace when it is constructed, and its only state is a flag for whether a member has been
 * written yet. Members go out in call order, and Close must be called exactly once at the end,
 * because nothing else closes the object.
 */
#pragma once
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace varnel::ctl {

// JSON string literal: quotes, backslashes and control characters escaped.
inline std::string JsonQuoted(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Writes one JSON object, member by member, one member a line.
class JsonObjectWriter {
 public:
  explicit JsonObjectWriter(std::ostream& out) : out_(out) { out_ << "{"; }
  void String(const char* key, const std::string& value) { Key(key) << JsonQuoted(value); }
  void Number(const char* key, long long value) { Key(key) << value; }
  void Bool(const char* key, bool value) { Key(key) << (value ? "true" : "false"); }
  void Strings(const char* key, const std::vector<std::string>& values) {
    std::ostream& out = Key(key);
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << JsonQuoted(values[i]);
    out << "]";
  }
  void Numbers(const char* key, const std::vector<long long>& values) {
    std::ostream& out = Key(key);
    out << "[";
    for (size_t i = 0; i < values.size(); ++i) out << (i ? ", " : "") << values[i];
    out << "]";
  }
  void Close() { out_ << "\n}\n"; }

 private:
  std::ostream& Key(const char* key) {
    // The first member gets no leading comma; with no members at all, Close still yields a valid
    // empty object.
    out_ << (first_ ? "\n  " : ",\n  ") << JsonQuoted(key) << ": ";
    first_ = false;
    return out_;
  }

  std::ostream& out_;
  bool first_ = true;
};

}  // namespace varnel::ctl
