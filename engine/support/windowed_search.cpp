#include "engine/support/windowed_search.h"

namespace varnel {

WindowedPattern::WindowedPattern(std::string_view head, size_t max_gap, std::string_view tail)
    : head_(head), max_gap_(max_gap), tail_(tail) {}

bool WindowedPattern::Search(std::string_view text, TextMatch* match) const {
  TextMatch head;
  TextMatch tail;
  bool have_tail = false;
  size_t tail_from = 0;
  size_t from = 0;
  while (from <= text.size() && head_.Search(text, &head, from)) {
    const size_t gap_begin = head.end;
    // The leftmost tail at or after gap_begin; reused while it still lies ahead,
    // which keeps the whole scan linear.
    if (!have_tail || gap_begin < tail_from || tail.begin < gap_begin) {
      // No tail after this head means none after any later head either.
      if (!tail_.Search(text, &tail, gap_begin)) return false;
      have_tail = true;
      tail_from = gap_begin;
    }
    if (tail.begin - gap_begin <= max_gap_) {
      if (match != nullptr) {
        match->begin = head.begin;
        match->end = tail.end;
        match->groups.assign(1, {head.begin, tail.end});
        match->groups.insert(match->groups.end(), head.groups.begin() + 1, head.groups.end());
        match->groups.insert(match->groups.end(), tail.groups.begin() + 1, tail.groups.end());
      }
      return true;
    }
    from = head.begin + 1;
  }
  return false;
}

}  // namespace varnel
