// Small JSON reader for the test stand-in programs: strips the comment forms
// Xray accepts in config files, then parses strict JSON into a tiny tree.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace stub_json {

struct Value {
  enum class Type { Null, Bool, Number, String, Array, Object };

  Type type = Type::Null;
  bool boolean = false;
  double number = 0.0;
  std::string text;  // decoded string, or the number's source text
  std::vector<Value> items;                            // Array
  std::vector<std::pair<std::string, Value>> members;  // Object, source order

  bool IsObject() const { return type == Type::Object; }
  bool IsArray() const { return type == Type::Array; }
  bool IsString() const { return type == Type::String; }
  bool IsNumber() const { return type == Type::Number; }

  // First member with this key, or nullptr (also when not an object).
  const Value* Find(const std::string& key) const;
};

// Replaces `//` and `#` line comments and `/* */` block comments found
// outside strings with spaces (newlines kept, so error offsets still match).
// Returns false with a message on an unterminated block comment.
bool StripComments(const std::string& in, std::string* out, std::string* error);

// Strict JSON (RFC 8259): any single value, no trailing commas, no BOM,
// no comments. `out` may be null when only validity matters.
bool Parse(const std::string& text, Value* out, std::string* error);

// StripComments followed by Parse: what the xray stand-in accepts.
bool ParseWithComments(const std::string& text, Value* out, std::string* error);

}  // namespace stub_json
