#pragma once
// Reads the members of a JSON object, or the elements of an array, straight from the
// configuration text, the way Xray's loader sees them: strings with their escapes,
// nesting, and the comments Xray strips (//, # and /* */). No document is built, no
// recursion per nesting level, and every read is linear in the text it covers, so a
// 16 MiB configuration off the pipe costs one pass.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::json {

constexpr size_t npos = std::string_view::npos;

// [begin, end) in the text.
struct Span {
  size_t begin = npos;
  size_t end = npos;
  std::string_view In(std::string_view text) const { return text.substr(begin, end - begin); }
};

struct Member {
  Span key;    // the key with its quotes
  Span value;  // the whole value: a string with its quotes, an object or array with its brackets
};

// JSON's blanks: space, line feed, carriage return, tab.
bool IsBlank(char c);

// Offset past the string whose opening quote is at `pos`, escapes skipped; npos when
// it never closes.
size_t StringEnd(std::string_view text, size_t pos);

// First offset at or after `pos` that is neither blank nor part of a comment; the
// text's size when nothing else follows; npos for an unterminated block comment.
size_t SkipBlanksAndComments(std::string_view text, size_t pos);

// Offset just past the value that begins at `pos`; npos when it never ends or an
// object or array inside it is not well formed.
size_t ValueEnd(std::string_view text, size_t pos);

// The "{" of the root object, after any leading blanks and comments; npos when the
// text does not begin with an object.
size_t RootObject(std::string_view text);

// The walk between the items of one object or array.
class ItemCursor {
 public:
  // True once the closing bracket was reached.
  bool complete() const { return complete_; }
  // Offset past the closing bracket, once complete.
  size_t end() const { return complete_ ? pos_ : npos; }

 protected:
  ItemCursor(std::string_view text, size_t open, char open_char);
  // Moves to the start of the next item: false at the closer (then complete) or on
  // text that stops being a container, and on every call after that.
  bool StepToItem(char close);
  // Moves past an item that ends at `end`, or stops the walk on npos.
  bool StepPast(size_t end);

  std::string_view text_;
  size_t pos_;

 private:
  bool first_ = true;
  bool done_;
  bool complete_ = false;
};

// Members of the object whose "{" is at `open`, in text order.
class MemberReader : public ItemCursor {
 public:
  MemberReader(std::string_view text, size_t open) : ItemCursor(text, open, '{') {}
  // False at the closing brace or where the text stops being an object.
  bool Next(Member* member);
};

// Elements of the array whose "[" is at `open`, in text order.
class ElementReader : public ItemCursor {
 public:
  ElementReader(std::string_view text, size_t open) : ItemCursor(text, open, '[') {}
  bool Next(Span* element);
};

// Xray's decoder matches member names without regard to ASCII letter case.
bool KeyIs(std::string_view text, const Member& member, std::string_view name);

// The last member of that name (a repeated member's last value is the one Xray keeps).
std::optional<Member> LastMember(std::string_view text, size_t open, std::string_view name);

bool IsObject(std::string_view text, Span value);
bool IsArray(std::string_view text, Span value);

// The characters between a string value's quotes, escapes as written; nothing when the
// value is not a string.
std::optional<std::string_view> StringContent(std::string_view text, Span value);

// The digits of a port written as a number or as a string of digits: the span of the
// digits alone, or nothing.
std::optional<Span> PortDigits(std::string_view text, Span value);

}  // namespace varnel::json
