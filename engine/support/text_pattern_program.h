// Internal to TextPattern: the compiled program and what the search needs to know about it.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "engine/support/text_pattern.h"
#include "engine/support/text_pattern_syntax.h"

namespace varnel::text_pattern_internal {

enum class Op : uint8_t { kByte, kSet, kMatch, kSplit, kJmp, kSave, kBol, kEol, kCountInit, kCountLoop, kCountInc };

// A counted loop is kCountInit, kCountLoop, one byte test, kCountInc; the loop
// exits to kCountLoop's y.
struct Inst {
  Op op;
  unsigned char byte;  // kByte; kCountLoop: 1 when greedy
  uint8_t flags = 0;   // kScoped, kAbsorbing (set by Program::Analyze)
  uint32_t x;          // kSet: set; kSplit: preferred target; kJmp: target; kSave, kCount*: slot
  uint32_t y;          // kSplit: other target; kCountLoop: exit; kCountInc: the kCountLoop
  uint32_t n = 0;      // kCountLoop: most iterations
};

// Inside a counted loop, where kCountLoop dedupes by count instead of the
// per-position mark.
inline constexpr uint8_t kScoped = 1;
// An any-byte loop whose epsilon moves back to itself cover an instruction on
// every path to a match. A thread there stays and reaches that instruction each
// step ahead of any later attempt, which therefore can never match.
inline constexpr uint8_t kAbsorbing = 2;

// Rough byte frequency in configuration text; higher means rarer.
int Rarity(unsigned char c);

// Where a byte next occurs (found, or len if nowhere) at or after any position
// in [from, found]: repeated searches rescan nothing.
struct ByteCursor {
  size_t from = TextMatch::npos;
  size_t found = 0;

  size_t Next(const unsigned char* text, size_t len, int byte, size_t pos) {
    if (pos < from || pos > found) {
      from = pos;
      const void* hit = pos < len ? std::memchr(text + pos, byte, len - pos) : nullptr;
      found = hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - text) : len;
    }
    return found;
  }
};

// A run of byte tests, found by its rarest position that allows one byte, or
// two (a letter under kIgnoreCase).
struct Literal {
  uint32_t id = 0;  // chain pc, or kPrefixId
  std::vector<ByteSet> sets;
  size_t anchor_index = 0;
  int anchor_byte = -1;   // -1: every position allows three bytes or more
  int anchor_other = -1;  // the anchor's second byte, if it allows two

  void Finish();
  bool At(const unsigned char* text, size_t len, size_t pos) const {
    if (pos > len || len - pos < sets.size()) return false;
    for (size_t k = 0; k < sets.size(); ++k)
      if (!sets[k].Has(text[pos + k])) return false;
    return true;
  }
  // First position in [from, len) where the run matches, else npos. A two-byte
  // anchor keeps its scans in `cursors` (two of them).
  size_t Find(const unsigned char* text, size_t len, size_t from, ByteCursor* cursors) const;
};

enum class Mode { kSearch, kAnchoredNonEmpty, kFull };

inline constexpr uint32_t kPrefixId = UINT32_MAX;

class Threads;
struct Scratch;
struct Increment;

struct Program {
  std::vector<Inst> insts;
  std::vector<ByteSet> sets;
  size_t group_slots = 2;     // 2 per group, whole match included
  size_t slots = 2;           // group slots, then loop counters
  std::vector<size_t> counter_max;  // per slot; 0 for group slots
  bool anchored = false;      // every match starts at 0
  bool can_be_empty = true;   // a match may consume nothing: no skipping ahead
  ByteSet first;              // bytes that can begin a match
  int first_only = -1;        // the single byte of `first`, if it has one
  Literal prefix;             // every match begins with it (may be empty)
  // When non-zero: the prefix is compiled as the tests right after the entry's
  // kSave, and this is the instruction that follows them.
  uint32_t after_prefix = 0;
  bool prefix_may_overlap = false;  // the prefix can begin inside itself
  // chain[pc]: length of the run of byte tests starting at pc that can only be
  // entered at pc (capped). A thread there is doomed unless the whole run matches.
  std::vector<uint8_t> chain;
  std::vector<Literal> chains;            // the run of each chain start of length 2 or more
  std::vector<uint32_t> chain_index;      // pc -> index in `chains`

  void Analyze(const std::vector<Node>& nodes, uint32_t root);
  ByteSet TestSet(const Inst& in) const {
    if (in.op == Op::kSet) return sets[in.x];
    ByteSet one;
    one.Add(in.byte);
    return one;
  }
  std::vector<char> EpsilonClosure(uint32_t from) const;
  bool MatchReachableAvoiding(const std::vector<char>& avoid) const;
  bool StartsAt(const unsigned char* text, size_t len, size_t pos) const;
  void AddThread(Scratch& s, Threads& list, uint32_t pc0, size_t pos, size_t len, uint32_t source) const;
  size_t NextCandidate(Scratch& s, const unsigned char* text, size_t len, size_t from) const;
  bool Drifts(const Threads& now, const Threads& before, std::vector<Increment>* increments) const;
  size_t NextHit(Scratch& s, const Literal& lit, const unsigned char* text, size_t len, size_t pos) const;
  size_t SkipSteady(Scratch& s, const Threads& list, const unsigned char* text, size_t len, size_t pos,
                    unsigned char steady_byte, bool need_first) const;
  bool Run(Scratch& s, std::string_view text, size_t start, Mode mode) const;
};

// Fills `out` from the tree; returns why the pattern cannot run, or "".
std::string Compile(Syntax syntax, Program* out);

}  // namespace varnel::text_pattern_internal
