/*
 * Runs a compiled pattern program over text and turns its capture slots into TextMatch results.
 * The constructor parses and compiles once and keeps the program only on success, so every query
 * on a failed pattern returns no match. Each query builds its own Scratch and calls Run on the
 * program through a const reference. FindAll and ReplaceAll both go through ForEachMatch.
 */
#include "engine/support/text_pattern.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/support/text_pattern_program.h"
#include "engine/support/text_pattern_vm.h"

namespace varnel {

using text_pattern_internal::Mode;
using text_pattern_internal::Scratch;

// The public header names the program; its parts live in the internal headers.
struct TextPattern::Program : text_pattern_internal::Program {};

// An index past the groups reads as unmatched instead of failing.
bool TextMatch::Matched(size_t i) const { return i < groups.size() && groups[i].first != npos; }

std::string TextMatch::Group(std::string_view text, size_t i) const {
  if (!Matched(i)) return std::string();
  return std::string(text.substr(groups[i].first, groups[i].second - groups[i].first));
}

namespace {

void FillMatch(const std::vector<size_t>& caps, size_t group_slots, TextMatch* m) {
  m->groups.resize(group_slots / 2);
  for (size_t i = 0; i < m->groups.size(); ++i) {
    // Slots come in begin/end pairs per group, slots 0 and 1 holding the whole match; a group with
    // either slot unset counts as unmatched.
    const size_t b = caps[2 * i], e = caps[2 * i + 1];
    if (b == TextMatch::npos || e == TextMatch::npos) m->groups[i] = {TextMatch::npos, TextMatch::npos};
    else m->groups[i] = {b, e};
  }
  m->begin = m->groups[0].first;
  m->end = m->groups[0].second;
}

}  // namespace

TextPattern::TextPattern(std::string_view pattern, unsigned flags) {
  text_pattern_internal::Syntax syntax;
  if (!text_pattern_internal::ParsePattern(pattern, (flags & kIgnoreCase) != 0, &syntax)) {
    error_ = syntax.error;
    return;
  }
  // Read before the syntax is moved into Compile.
  const auto groups = static_cast<size_t>(syntax.groups);
  auto program = std::make_shared<Program>();
  error_ = text_pattern_internal::Compile(std::move(syntax), program.get());
  if (!error_.empty()) return;
  group_count_ = groups;
  program_ = std::move(program);
}

bool TextPattern::Search(std::string_view text, TextMatch* match, size_t from) const {
  if (!program_) return false;
  Scratch s(*program_);
  if (!program_->Run(s, text, from, Mode::kSearch)) return false;
  if (match) FillMatch(s.best, program_->group_slots, match);
  return true;
}

bool TextPattern::FullMatch(std::string_view text, TextMatch* match) const {
  if (!program_) return false;
  Scratch s(*program_);
  if (!program_->Run(s, text, 0, Mode::kFull)) return false;
  if (match) FillMatch(s.best, program_->group_slots, match);
  return true;
}

// The order the standard regex iterator uses: after an empty match, first a non-empty
// match at the same place, else a search from one byte further.
template <typename Visit>
void TextPattern::ForEachMatch(std::string_view text, Visit&& visit) const {
  if (!program_) return;
  const Program& p = *program_;
  Scratch s(p);
  if (!p.Run(s, text, 0, Mode::kSearch)) return;
  for (;;) {
    visit(s.best);
    size_t next = s.best[1];
    // Example: "a*" on "ba" matches [0,0); the anchored non-empty try at 0 fails on "b", a search
    // from 1 finds [1,2), then the search from 2 finds [2,2) at the end of the text, which stops
    // the loop.
    if (s.best[0] == s.best[1]) {
      if (next == text.size()) return;
      if (p.Run(s, text, next, Mode::kAnchoredNonEmpty)) continue;
      ++next;
    }
    if (!p.Run(s, text, next, Mode::kSearch)) return;
  }
}

std::vector<TextMatch> TextPattern::FindAll(std::string_view text) const {
  std::vector<TextMatch> out;
  ForEachMatch(text, [&](const std::vector<size_t>& caps) {
    out.emplace_back();
    FillMatch(caps, program_->group_slots, &out.back());
  });
  return out;
}

std::string TextPattern::ReplaceAll(std::string_view text, std::string_view literal_replacement) const {
  std::string out;
  size_t copied = 0;
  ForEachMatch(text, [&](const std::vector<size_t>& caps) {
    // Copies the text between the previous match and this one; with "a*", "ba" and "X" the result
    // is "XbXX".
    out.append(text.substr(copied, caps[0] - copied));
    out.append(literal_replacement);
    copied = caps[1];
  });
  out.append(text.substr(copied));
  return out;
}

}  // namespace varnel
