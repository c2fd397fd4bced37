/*
 * Turns JSON text into a Value tree in two separate stages. StripComments blanks out comments but
 * keeps every byte offset and newline. A recursive-descent Parser then reads strict JSON from the
 * result. The Parser holds a reference to the input, a cursor that moves forward except to step
 * back onto an offending byte, and the first error message; every parsing routine reports failure
 * through Fail, so the innermost message is the one kept. ParseWithComments chains the two stages,
 * while Parse alone rejects any comment.
 */
#include "stub_json.h"

#include <cstdlib>

namespace stub_json {

// Scans linearly in source order, so with duplicate keys the first one wins. Any non-object,
// including an array, yields nullptr.
const Value* Value::Find(const std::string& key) const {
  if (type != Type::Object) return nullptr;
  for (const auto& member : members) {
    if (member.first == key) return &member.second;
  }
  return nullptr;
}

// Works in one pass, and each character either stays plain text or starts a string, a line comment
// or a block comment. The output is always exactly as long as the input, because each removed byte
// becomes a space or a kept CR/LF. A string left unterminated is copied through without error, and
// the parser reports it later.
bool StripComments(const std::string& in, std::string* out, std::string* error) {
  std::string result;
  result.reserve(in.size());
  const size_t n = in.size();
  size_t i = 0;
  while (i < n) {
    const char c = in[i];
    if (c == '"') {
      // Copy the whole string so comment markers inside it survive.
      result += c;
      ++i;
      while (i < n) {
        const char s = in[i];
        result += s;
        ++i;
        // An escaped character is copied without inspection, so \" does not end the string and
        // "q\"//x" keeps its slashes.
        if (s == '\\' && i < n) {
          result += in[i];
          ++i;
        } else if (s == '"') {
          break;
        }
      }
    } else if (c == '#' || (c == '/' && i + 1 < n && in[i + 1] == '/')) {
      // Stops before the newline so that the outer loop copies it and line numbers stay intact.
      while (i < n && in[i] != '\n') {
        result += ' ';
        ++i;
      }
    } else if (c == '/' && i + 1 < n && in[i + 1] == '*') {
      const size_t start = i;
      result += "  ";
      i += 2;
      bool closed = false;
      while (i < n) {
        if (in[i] == '*' && i + 1 < n && in[i + 1] == '/') {
          result += "  ";
          i += 2;
          closed = true;
          break;
        }
        // Line breaks inside the comment survive, so an error after a multi-line comment still
        // names the right line.
        result += (in[i] == '\n' || in[i] == '\r') ? in[i] : ' ';
        ++i;
      }
      if (!closed) {
        // The offset is where the opening marker starts.
        if (error) *error = "unterminated block comment at offset " + std::to_string(start);
        return false;
      }
    } else {
      result += c;
      ++i;
    }
  }
  // out is written only on success.
  if (out) *out = std::move(result);
  return true;
}

namespace {

// Deep enough for any real config; shallow enough not to exhaust the stack.
constexpr int kMaxDepth = 200;

// A Parser is single-use, because its cursor and stored error are never reset, so each Parse call
// builds a fresh one. The input string must outlive it, since s_ is a reference.
class Parser {
 public:
  explicit Parser(const std::string& text) : s_(text) {}

  // Resets the target first, so a reused Value loses its old items and members. With out null, the
  // tree is built into a local and dropped. Any value may sit at the top, and only whitespace may
  // follow it. On failure, out can still hold whatever was parsed before the error.
  bool Run(Value* out, std::string* error) {
    Value scratch;
    Value* target = out ? out : &scratch;
    *target = Value();
    SkipSpace();
    bool ok = ParseValue(target, 0);
    if (ok) {
      SkipSpace();
      if (pos_ != s_.size()) ok = Fail("unexpected data after the top-level value");
    }
    if (!ok && error) *error = error_;
    return ok;
  }

 private:
  bool Fail(const std::string& what) {
    if (error_.empty()) {
      size_t line = 1;
      size_t col = 1;
      for (size_t k = 0; k < pos_ && k < s_.size(); ++k) {
        if (s_[k] == '\n') {
          ++line;
          col = 1;
        } else {
          ++col;
        }
      }
      error_ = what + " at line " + std::to_string(line) + ", column " + std::to_string(col);
    }
    return false;
  }

  bool AtEnd() const { return pos_ >= s_.size(); }
  // Returns '\0' at the end, which no branch accepts as a token, so callers may peek without
  // checking AtEnd.
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  void SkipSpace() {
    while (!AtEnd()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  // Compares byte by byte, so "tru" and "True" fail here. Text right after the word, as in
  // "truex", is left for the caller's next check.
  bool Literal(const char* word) {
    size_t k = 0;
    while (word[k] != '\0') {
      if (pos_ + k >= s_.size() || s_[pos_ + k] != word[k]) return Fail("invalid literal");
      ++k;
    }
    pos_ += k;
    return true;
  }

  // depth counts enclosing containers, and the top value has 0. So 201 nested arrays pass and the
  // 202nd fails. Scalars set their type before their text is checked.
  bool ParseValue(Value* v, int depth) {
    if (depth > kMaxDepth) return Fail("nesting too deep");
    if (AtEnd()) return Fail("unexpected end of input");
    const char c = Peek();
    switch (c) {
      case '{':
        return ParseObject(v, depth);
      case '[':
        return ParseArray(v, depth);
      case '"':
        v->type = Value::Type::String;
        return ParseString(&v->text);
      case 't':
        v->type = Value::Type::Bool;
        v->boolean = true;
        return Literal("true");
      case 'f':
        v->type = Value::Type::Bool;
        v->boolean = false;
        return Literal("false");
      case 'n':
        v->type = Value::Type::Null;
        return Literal("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(v);
        // Any 0xEF byte where a value should begin is reported as a byte order mark.
        if (static_cast<unsigned char>(c) == 0xEF) return Fail("byte order mark is not allowed");
        return Fail(std::string("unexpected character '") + c + "'");
    }
  }

  bool ParseObject(Value* v, int depth) {
    v->type = Value::Type::Object;
    ++pos_;  // '{'
    SkipSpace();
    // The empty object is handled before the loop, so a '}' found later where a key is expected
    // can only follow a comma.
    if (Peek() == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      if (AtEnd()) return Fail("unexpected end of input in object");
      if (Peek() != '"') {
        return Fail(Peek() == '}' ? "trailing comma in object" : "expected a string key");
      }
      std::string key;
      if (!ParseString(&key)) return false;
      SkipSpace();
      if (Peek() != ':') return Fail("expected ':' after key");
      ++pos_;
      SkipSpace();
      Value member;
      if (!ParseValue(&member, depth + 1)) return false;
      v->members.emplace_back(std::move(key), std::move(member));
      SkipSpace();
      if (AtEnd()) return Fail("unexpected end of input in object");
      // Consumes the separator. On any other byte the cursor steps back so that the error points
      // at that byte.
      const char c = s_[pos_++];
      if (c == '}') return true;
      if (c != ',') {
        --pos_;
        return Fail("expected ',' or '}' in object");
      }
    }
  }

  bool ParseArray(Value* v, int depth) {
    v->type = Value::Type::Array;
    ++pos_;  // '['
    SkipSpace();
    if (Peek() == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      // Checked before ParseValue so that "[1, 2,]" gets its own message; "[,1]" instead fails
      // inside ParseValue on the comma.
      if (Peek() == ']') return Fail("trailing comma in array");
      Value item;
      if (!ParseValue(&item, depth + 1)) return false;
      v->items.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return Fail("unexpected end of input in array");
      const char c = s_[pos_++];
      if (c == ']') return true;
      if (c != ',') {
        --pos_;
        return Fail("expected ',' or ']' in array");
      }
    }
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool ReadHex4(unsigned* out) {
    if (pos_ + 4 > s_.size()) return Fail("truncated \\u escape");
    unsigned value = 0;
    for (int k = 0; k < 4; ++k) {
      const int d = HexDigit(s_[pos_ + k]);
      if (d < 0) return Fail("invalid \\u escape");
      value = value * 16 + static_cast<unsigned>(d);
    }
    pos_ += 4;
    *out = value;
    return true;
  }

  static void AppendUtf8(std::string* out, unsigned cp) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Called with pos_ on the opening quote. Bytes of 0x80 and above are copied unchanged, with no
  // UTF-8 check.
  bool ParseString(std::string* out) {
    ++pos_;  // opening quote
    out->clear();
    for (;;) {
      if (AtEnd()) return Fail("unterminated string");
      const char c = s_[pos_++];
      if (c == '"') return true;
      // Raw control bytes, tab and newline included, must be escaped.
      if (static_cast<unsigned char>(c) < 0x20) {
        --pos_;
        return Fail("control character in string");
      }
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (AtEnd()) return Fail("unterminated string");
      const char e = s_[pos_++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!ReadHex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF && pos_ + 1 < s_.size() && s_[pos_] == '\\' &&
              s_[pos_ + 1] == 'u') {
            const size_t save = pos_;
            pos_ += 2;
            unsigned low = 0;
            if (!ReadHex4(&low)) return false;
            if (low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;  // lone high surrogate; the next escape stands alone
            }
          }
          // Lone surrogates are legal JSON; store the replacement character.
          if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;
          AppendUtf8(out, cp);
          break;
        }
        default:
          // Steps back onto the escape letter so that the error position names it.
          --pos_;
          return Fail("invalid escape in string");
      }
    }
  }

  // First checks the number grammar: an optional minus, then a single 0 or digits not starting
  // with 0, then an optional fraction and exponent, each needing at least one digit. Both the
  // source text and the strtod value are stored, so "10808" keeps its exact form and "-2.5e1"
  // becomes -25.0. Anything right after the number, such as the "x" in "0x10", is left to the
  // caller.
  bool ParseNumber(Value* v) {
    const size_t start = pos_;
    auto digit = [this]() { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (Peek() == '-') ++pos_;
    if (!digit()) return Fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) return Fail("leading zero in number");
    } else {
      while (digit()) ++pos_;
    }
    if (Peek() == '.') {
      ++pos_;
      if (!digit()) return Fail("digit expected after decimal point");
      while (digit()) ++pos_;
    }
    if (Peek() == 'e' || Peek() == 'E') {
      ++pos_;
      if (Peek() == '+' || Peek() == '-') ++pos_;
      if (!digit()) return Fail("digit expected in exponent");
      while (digit()) ++pos_;
    }
    v->type = Value::Type::Number;
    v->text = s_.substr(start, pos_ - start);
    v->number = std::strtod(v->text.c_str(), nullptr);
    return true;
  }

  const std::string& s_;
  size_t pos_ = 0;
  std::string error_;
};

}  // namespace

// A fresh Parser per call keeps no state between parses.
bool Parse(const std::string& text, Value* out, std::string* error) {
  Parser parser(text);
  return parser.Run(out, error);
}

// The stripped copy has the same offsets and lines as the input, so error positions refer to the
// original text.
bool ParseWithComments(const std::string& text, Value* out, std::string* error) {
  std::string stripped;
  if (!StripComments(text, &stripped, error)) return false;
  return Parse(stripped, out, error);
}

}  // namespace stub_json
