/*
 * Walks JSON-with-comments text by offsets alone. StringEnd, SkipBlanksAndComments and ValueEnd
 * measure single tokens and values, and ContainerEnd checks whole objects and arrays with an
 * explicit stack. ItemCursor keeps the position between items, while MemberReader and
 * ElementReader advance it one member or element at a time. KeyIs, LastMember and the span helpers
 * read what those readers return, always as offsets into the caller's text.
 */
#include "engine/support/json_reader.h"

#include <cstring>

namespace varnel::json {
namespace {

// Offset past a comment that starts at `pos` (npos for a block comment that never
// ends); `pos` itself when no comment starts there.
size_t PastComment(std::string_view text, size_t pos) {
  // pos must lie inside the text. A "#" or "//" comment runs to just past the next line feed, or
  // to the end of the text.
  const bool slash_next = pos + 1 < text.size() && text[pos] == '/';
  if (text[pos] == '#' || (slash_next && text[pos + 1] == '/')) {
    const size_t line_end = text.find('\n', pos);
    return line_end == npos ? text.size() : line_end + 1;
  }
  if (slash_next && text[pos + 1] == '*') {
    const size_t close = text.find("*/", pos + 2);
    return close == npos ? npos : close + 2;
  }
  return pos;
}


bool EndsScalar(char c) {
  switch (c) {
    case ',': case '}': case ']': case ':': case '"': case '{': case '[': case '#': case '/':
      return true;
    default:
      return IsBlank(c);
  }
}

// Offset past the scalar (number, true, false, null) at `pos`; `pos` when there is none.
size_t ScalarEnd(std::string_view text, size_t pos) {
  while (pos < text.size() && !EndsScalar(text[pos])) ++pos;
  return pos;
}

// Xray's decoder refuses a document nested deeper than this.
constexpr size_t kMaxNesting = 10000;

// An object or array, checked for structure on the way (keys, colons, commas, matching
// closers) so that a value read whole is one Xray's decoder can take apart the same
// way. The open containers live on a heap stack, never a recursion.
size_t ContainerEnd(std::string_view text, size_t pos) {
  enum class Want { kValue, kValueOrClose, kKey, kKeyOrClose, kColon, kCommaOrClose };
  // Its size is the current depth. Its last character decides whether a comma leads to a key or a
  // value, and which closer fits.
  std::string open;  // '{' or '[' per level
  Want want = Want::kValue;
  size_t i = pos;
  while (true) {
    // Indentation is most of what lies between tokens: skip it here, and leave
    // comments to the full skip.
    while (i < text.size() && IsBlank(text[i])) ++i;
    if (i < text.size() && (text[i] == '/' || text[i] == '#')) i = SkipBlanksAndComments(text, i);
    // An unterminated block comment (npos) or text that ends before the last closer both make the
    // container unreadable.
    if (i == npos || i >= text.size()) return npos;
    const char c = text[i];
    bool closed = false;
    switch (want) {
      case Want::kValueOrClose:
      case Want::kValue:
        // "]" may close an array only right after "[" or after a value. After a comma a value is
        // required, so "[1,]" gives npos.
        if (want == Want::kValueOrClose && c == ']') {
          closed = true;
        } else if (c == '{' || c == '[') {
          if (open.size() == kMaxNesting) return npos;
          open += c;
          want = c == '{' ? Want::kKeyOrClose : Want::kValueOrClose;
          ++i;
        } else if (c == '"') {
          i = StringEnd(text, i);
          if (i == npos) return npos;
          want = Want::kCommaOrClose;
        } else {
          // The scalar's spelling is not checked: any run of non-ending characters, such as "tru",
          // counts as one value. An empty run means a token in the wrong place.
          const size_t end = ScalarEnd(text, i);
          if (end == i) return npos;
          i = end;
          want = Want::kCommaOrClose;
        }
        break;
      case Want::kKeyOrClose:
      case Want::kKey:
        if (want == Want::kKeyOrClose && c == '}') {
          closed = true;
        } else {
          if (c != '"') return npos;
          i = StringEnd(text, i);
          if (i == npos) return npos;
          want = Want::kColon;
        }
        break;
      case Want::kColon:
        if (c != ':') return npos;
        ++i;
        want = Want::kValue;
        break;
      case Want::kCommaOrClose:
        if (c == ',') {
          want = open.back() == '{' ? Want::kKey : Want::kValue;
          ++i;
        } else if (c == (open.back() == '{' ? '}' : ']')) {
          closed = true;
        } else {
          return npos;
        }
        break;
    }
    // A closer pops one level and parsing continues in the enclosing container; once the stack is
    // empty the offset past the outermost closer is returned. For {"a":[1,2]} at 0, "]" pops
    // first, then "}" returns 11.
    if (closed) {
      open.pop_back();
      ++i;
      if (open.empty()) return i;
      want = Want::kCommaOrClose;
    }
  }
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

// Offset past the string whose opening quote is at `pos`. Strings are most of a
// configuration, so quotes are found with memchr and escapes counted backwards.
size_t StringEnd(std::string_view text, size_t pos) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin + pos + 1;
  while (p < end) {
    const char* quote = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
    if (quote == nullptr) return npos;
    size_t backslashes = 0;
    // Backslashes right before the quote are counted back to the string's first character, and an
    // even count leaves the quote unescaped. In "a\"b" the middle quote is skipped and the last
    // one ends the string.
    for (const char* b = quote; b > begin + pos + 1 && b[-1] == '\\'; --b) ++backslashes;
    if (backslashes % 2 == 0) return static_cast<size_t>(quote - begin) + 1;
    p = quote + 1;
  }
  return npos;
}

size_t SkipBlanksAndComments(std::string_view text, size_t pos) {
  while (pos < text.size()) {
    if (IsBlank(text[pos])) {
      ++pos;
      continue;
    }
    const size_t past = PastComment(text, pos);
    if (past == pos || past == npos) return past;
    pos = past;
  }
  return text.size();
}

size_t ValueEnd(std::string_view text, size_t pos) {
  if (pos >= text.size()) return npos;
  const char c = text[pos];
  if (c == '"') return StringEnd(text, pos);
  if (c == '{' || c == '[') return ContainerEnd(text, pos);
  const size_t end = ScalarEnd(text, pos);
  // An empty scalar, as at "," or "}", means no value starts here.
  return end == pos ? npos : end;
}

size_t RootObject(std::string_view text) {
  const size_t p = SkipBlanksAndComments(text, 0);
  return (p < text.size() && text[p] == '{') ? p : npos;
}

// A bad open offset sets done_ at once, so every Next on that reader returns false.
ItemCursor::ItemCursor(std::string_view text, size_t open, char open_char)
    : text_(text), pos_(open + 1), done_(open >= text.size() || text[open] != open_char) {}

bool ItemCursor::StepToItem(char close) {
  if (done_) return false;
  // Set before looking, and only a successful StepPast clears it, so after any false result every
  // later call is false too.
  done_ = true;
  size_t p = SkipBlanksAndComments(text_, pos_);
  if (p == npos || p >= text_.size()) return false;
  if (text_[p] == close) {
    complete_ = true;
    pos_ = p + 1;
    return false;
  }
  // Items after the first need a comma. In "a,}" the cursor lands on the closer and returns true;
  // the reader's own checks then fail, so a trailing comma ends the walk without complete().
  if (!first_) {
    if (text_[p] != ',') return false;
    p = SkipBlanksAndComments(text_, p + 1);
    if (p == npos || p >= text_.size()) return false;
  }
  first_ = false;
  pos_ = p;
  return true;
}

bool ItemCursor::StepPast(size_t end) {
  if (end == npos) return false;
  pos_ = end;
  done_ = false;
  return true;
}

bool MemberReader::Next(Member* member) {
  // The member's fields are written before the final StepPast, so use them only when Next returns
  // true.
  if (!StepToItem('}') || text_[pos_] != '"') return false;
  const size_t key_end = StringEnd(text_, pos_);
  if (key_end == npos) return false;
  size_t p = SkipBlanksAndComments(text_, key_end);
  if (p == npos || p >= text_.size() || text_[p] != ':') return false;
  p = SkipBlanksAndComments(text_, p + 1);
  if (p == npos) return false;
  const size_t value_end = ValueEnd(text_, p);
  member->key = Span{pos_, key_end};
  member->value = Span{p, value_end};
  return StepPast(value_end);
}

bool ElementReader::Next(Span* element) {
  if (!StepToItem(']')) return false;
  const size_t end = ValueEnd(text_, pos_);
  *element = Span{pos_, end};
  return StepPast(end);
}

bool KeyIs(std::string_view text, const Member& member, std::string_view name) {
  // The key span includes its quotes, hence the + 2. Escapes in the key are compared as written,
  // not decoded.
  if (member.key.end - member.key.begin != name.size() + 2) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    if (Lower(text[member.key.begin + 1 + i]) != Lower(name[i])) return false;
  }
  return true;
}

std::optional<Member> LastMember(std::string_view text, size_t open, std::string_view name) {
  std::optional<Member> last;
  MemberReader reader(text, open);
  Member member;
  // Reads to the end of the object or to the first malformed member, keeping the last match seen
  // before that point.
  while (reader.Next(&member)) {
    if (KeyIs(text, member, name)) last = member;
  }
  return last;
}

bool IsObject(std::string_view text, Span value) { return value.begin < text.size() && text[value.begin] == '{'; }

bool IsArray(std::string_view text, Span value) { return value.begin < text.size() && text[value.begin] == '['; }

std::optional<std::string_view> StringContent(std::string_view text, Span value) {
  if (value.begin >= text.size() || text[value.begin] != '"' || value.end - value.begin < 2) return std::nullopt;
  return text.substr(value.begin + 1, value.end - value.begin - 2);
}

std::optional<Span> PortDigits(std::string_view text, Span value) {
  Span digits = value;
  // A quoted value contributes only what lies inside its quotes.
  if (StringContent(text, value)) digits = Span{value.begin + 1, value.end - 1};
  if (digits.begin >= digits.end) return std::nullopt;
  // Only the characters are checked: "99999" still gives its five digits, while "-1" or "8 0" give
  // nothing.
  for (size_t i = digits.begin; i < digits.end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  }
  return digits;
}

}  // namespace varnel::json
