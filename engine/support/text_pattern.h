#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// One match; offsets index the searched text.
struct TextMatch {
  static constexpr size_t npos = std::string::npos;
  size_t begin = npos, end = npos;                 // whole match [begin, end)
  std::vector<std::pair<size_t, size_t>> groups;   // index 0 = whole match; unmatched = {npos, npos}
  bool Matched(size_t i) const;
  std::string Group(std::string_view text, size_t i) const;  // empty when unmatched
};

// An ECMAScript regular expression (the subset below) with the results of
// the standard library regex, but matched by a thread-list simulation: time linear in the text,
// no recursion per input character, memory independent of the text.
//
// Syntax: literals and escaped punctuation, \n \r \t \f \v \xHH, `.`, \d \D \s \S
// \w \W, bracket classes (ranges, negation, escapes), * + ? {m} {m,} {m,n} and
// their lazy forms, (...), (?:...), |, ^ and $ (whole text only). kIgnoreCase
// folds ASCII letters. Anything else (lookaround, backreferences, \b, a repeat
// of something that can match the empty text such as (a*)*) leaves ok() false.
//
// Immutable after construction: one instance may be shared by threads.
class TextPattern {
 public:
  enum Flags : unsigned { kNone = 0, kIgnoreCase = 1 };

  explicit TextPattern(std::string_view pattern, unsigned flags = kNone);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // Capturing groups, not counting the whole match.
  size_t group_count() const { return group_count_; }

  // Leftmost match starting at or after `from`; ^ still only matches at 0.
  bool Search(std::string_view text, TextMatch* match = nullptr, size_t from = 0) const;
  // The whole text must match (as the standard regex_match).
  bool FullMatch(std::string_view text, TextMatch* match = nullptr) const;
  // Successive matches as std::sregex_iterator yields them.
  std::vector<TextMatch> FindAll(std::string_view text) const;
  // Every match replaced by the replacement, taken verbatim ($ has no meaning).
  std::string ReplaceAll(std::string_view text, std::string_view literal_replacement) const;

 private:
  struct Program;

  template <typename Visit>
  void ForEachMatch(std::string_view text, Visit&& visit) const;

  std::shared_ptr<const Program> program_;
  std::string error_;
  size_t group_count_ = 0;
};

}  // namespace varnel
