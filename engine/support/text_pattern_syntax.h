// Internal to TextPattern: the syntax tree the parser builds.
#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::text_pattern_internal {

inline constexpr uint32_t kUnbounded = UINT32_MAX;
inline constexpr uint32_t kInvalid = UINT32_MAX;
// Bounds keep compiled programs (and the per-search mark array) small.
inline constexpr uint64_t kMaxInstructions = 100000;
inline constexpr uint32_t kMaxRepeat = 100000;
inline constexpr int kMaxNesting = 200;
inline constexpr size_t kMaxPrefix = 64;
// Bounded repeats of one byte test with at least this many optional iterations
// run as a counted loop instead of unrolled copies.
inline constexpr uint32_t kMinCounted = 8;

class ByteSet {
 public:
  bool Has(unsigned char c) const { return (w_[c >> 6] >> (c & 63)) & 1u; }
  void Add(unsigned char c) { w_[c >> 6] |= uint64_t{1} << (c & 63); }
  void AddRange(unsigned char lo, unsigned char hi) {
    for (unsigned c = lo; c <= hi; ++c) Add(static_cast<unsigned char>(c));
  }
  void AddSet(const ByteSet& o) {
    for (size_t i = 0; i < 4; ++i) w_[i] |= o.w_[i];
  }
  void Invert() {
    for (auto& w : w_) w = ~w;
  }
  int Count() const {
    int n = 0;
    for (uint64_t w : w_) {
      for (; w; w &= w - 1) ++n;
    }
    return n;
  }
  int First() const {
    for (unsigned c = 0; c < 256; ++c)
      if (Has(static_cast<unsigned char>(c))) return static_cast<int>(c);
    return -1;
  }
  void Intersect(const ByteSet& o) {
    for (size_t i = 0; i < 4; ++i) w_[i] &= o.w_[i];
  }
  bool Empty() const { return (w_[0] | w_[1] | w_[2] | w_[3]) == 0; }
  ByteSet Inverted() const {
    ByteSet out = *this;
    out.Invert();
    return out;
  }
  bool operator<(const ByteSet& o) const { return w_ < o.w_; }

 private:
  std::array<uint64_t, 4> w_{};
};

inline bool IsUpper(unsigned char c) { return c >= 'A' && c <= 'Z'; }
inline bool IsLower(unsigned char c) { return c >= 'a' && c <= 'z'; }
inline bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
inline bool IsAlnum(unsigned char c) { return IsUpper(c) || IsLower(c) || IsDigit(c); }
inline unsigned char ToLower(unsigned char c) { return IsUpper(c) ? static_cast<unsigned char>(c + 32) : c; }
inline unsigned char ToUpper(unsigned char c) { return IsLower(c) ? static_cast<unsigned char>(c - 32) : c; }

enum class NodeKind : uint8_t { kEmpty, kSet, kConcat, kAlternate, kGroup, kRepeat, kBegin, kEnd };

struct Node {
  NodeKind kind = NodeKind::kEmpty;
  uint32_t set = 0;     // kSet
  int group = -1;       // kGroup; -1 = non-capturing
  uint32_t min = 0;     // kRepeat
  uint32_t max = 0;     // kRepeat; kUnbounded for no limit
  bool greedy = true;   // kRepeat
  std::vector<uint32_t> kids;
};

struct Syntax {
  std::vector<Node> nodes;
  std::vector<ByteSet> sets;  // interned; kSet nodes index them
  uint32_t root = kInvalid;
  int groups = 0;             // capturing groups
  std::string error;
};

// False (with out->error set) when the pattern is malformed or unsupported.
bool ParsePattern(std::string_view pattern, bool icase, Syntax* out);

}  // namespace varnel::text_pattern_internal
