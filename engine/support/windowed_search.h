#pragma once
#include <cstddef>
#include <string_view>

#include "engine/support/text_pattern.h"

namespace varnel {

// The leftmost match of  head [\s\S]{0,max_gap}? tail  found without keeping one
// matcher thread alive per head occurrence: text packed with heads (a configuration
// with a million "outbounds" keys) would otherwise cost max_gap steps per head.
//
// Same result as the combined pattern when head can match only one length at a
// given start, which holds for heads that begin with a literal key and end in a
// literal or a greedy run that the gap cannot take over. Groups are numbered as in
// the combined pattern: head's, then tail's.
class WindowedPattern {
 public:
  WindowedPattern(std::string_view head, size_t max_gap, std::string_view tail);
  bool Search(std::string_view text, TextMatch* match = nullptr) const;

 private:
  TextPattern head_;
  size_t max_gap_;
  TextPattern tail_;
};

}  // namespace varnel
