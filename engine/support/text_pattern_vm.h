// Internal to TextPattern: per-search state of the thread-list simulation.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/support/text_pattern_program.h"

namespace varnel::text_pattern_internal {

// Capture arrays are a handful of slots: a plain loop beats a memmove call.
inline void CopySlots(const size_t* from, size_t n, size_t* to) {
  for (size_t i = 0; i < n; ++i) to[i] = from[i];
}

// How a thread's slots came about in the step that created it: from which
// thread of the previous list, and which slots were written on the way
// (bit j for slot j; only tracked when there are at most 64 slots).
struct Origin {
  uint32_t source;   // index in the previous list, or kFresh
  uint64_t saved;    // set to the position by kSave
  uint64_t counted;  // incremented by kCountInc from the source's value
  uint64_t fixed;    // set by kCountInit (then maybe incremented): the same every step
};
inline constexpr uint32_t kFresh = UINT32_MAX;

// Threads in priority order: a pc, its capture slots and its origin each.
class Threads {
 public:
  explicit Threads(size_t slot_count) : slots_(slot_count) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() {
    n_ = 0;
    absorbing = has_match = false;
  }
  uint32_t pc(size_t k) const { return pcs_[k]; }
  const Origin& origin(size_t k) const { return origins_[k]; }
  const uint32_t* pcs() const { return pcs_.data(); }
  const size_t* caps(size_t k) const { return caps_.data() + k * slots_; }
  size_t* mutable_caps(size_t k) { return caps_.data() + k * slots_; }
  void Push(uint32_t pc, const size_t* caps, const Origin& origin) {
    if (n_ == pcs_.size()) {
      pcs_.resize(n_ < 8 ? 16 : 2 * n_);
      origins_.resize(pcs_.size());
      caps_.resize(pcs_.size() * slots_);
    }
    pcs_[n_] = pc;
    origins_[n_] = origin;
    CopySlots(caps, slots_, caps_.data() + n_ * slots_);
    ++n_;
  }
  bool SameAs(const Threads& o) const {
    return n_ == o.n_ && std::equal(pcs_.data(), pcs_.data() + n_, o.pcs_.data()) &&
           std::equal(caps_.data(), caps_.data() + n_ * slots_, o.caps_.data());
  }
  void CopyFrom(const Threads& o) {
    clear();
    for (size_t k = 0; k < o.n_; ++k) Push(o.pcs_[k], o.caps(k), o.origins_[k]);
    absorbing = o.absorbing;
    has_match = o.has_match;
  }
  bool absorbing = false;  // some thread sits on an absorbing pc
  bool has_match = false;  // some thread is at kMatch

 private:
  size_t slots_;
  size_t n_ = 0;
  std::vector<uint32_t> pcs_;
  std::vector<Origin> origins_;
  std::vector<size_t> caps_;
};

struct Job {
  uint32_t pc;    // kNoSlot jobs: where to go; else the slot's previous origin bits
  uint32_t slot;  // kNoSlot: explore pc; else restore work[slot] = value
  size_t value;
};
inline constexpr uint32_t kNoSlot = UINT32_MAX;

// A slot of a thread that grows by one per byte while the list drifts.
struct Increment {
  uint32_t thread;
  uint32_t slot;
};

// Where a literal next occurs: found (or npos) is the first hit at or after from.
struct LiteralHit {
  uint32_t id;
  size_t from;
  size_t found;
  ByteCursor cursors[2];
};

// Per-call state, so one Program serves concurrent searches.
struct Scratch {
  explicit Scratch(const Program& p)
      : mark(p.insts.size(), 0),
        count_gen(p.counter_max.empty() ? 0 : p.insts.size(), 0),
        count_min(count_gen.size(), 0),
        a(p.slots),
        b(p.slots),
        stack(p.insts.size() + 16),
        work(p.slots),
        best(p.slots),
        steady(p.slots) {}
  std::vector<uint32_t> mark;  // mark[pc] == gen: pc already reached at this position
  uint32_t gen = 0;
  // Per kCountLoop at this position: the smallest count that arrived.
  std::vector<uint32_t> count_gen;
  std::vector<size_t> count_min;
  std::vector<Increment> increments;
  Origin origin{};  // of the thread AddThread is following
  Threads a, b;
  std::vector<Job> stack;  // AddThread's pending branches and slot restores
  std::vector<size_t> work;
  std::vector<size_t> best;
  // A thread list seen to reproduce itself on `steady_byte`.
  Threads steady;
  bool steady_valid = false;
  unsigned char steady_byte = 0;
  bool steady_start_harmless = false;  // a new attempt there added nothing
  std::vector<const Literal*> stop_literals;  // SkipSteady's
  std::vector<LiteralHit> hits;  // per text: keeps literal scans linear overall
  ByteCursor prefix_cursors[2];  // NextCandidate's

  void NextGen() {
    if (++gen == 0) {
      std::fill(mark.begin(), mark.end(), 0);
      std::fill(count_gen.begin(), count_gen.end(), 0);
      gen = 1;
    }
  }
};

}  // namespace varnel::text_pattern_internal
