#pragma once
// Deterministic pseudo-random texts assembled from fragments, for differential tests.
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::test {

class FragmentText {
 public:
  explicit FragmentText(std::uint64_t seed) : state_(seed) {}
  // A number in [0, n).
  size_t Next(size_t n) {
    state_ = state_ * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<size_t>((state_ >> 33) % n);
  }
  // Up to max_count - 1 fragments, each picked at random.
  std::string Make(const std::vector<std::string>& fragments, size_t max_count) {
    std::string text;
    const size_t count = Next(max_count);
    for (size_t i = 0; i < count; ++i) text += fragments[Next(fragments.size())];
    return text;
  }

 private:
  std::uint64_t state_;
};

}  // namespace varnel::test
