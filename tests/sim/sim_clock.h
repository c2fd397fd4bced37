#pragma once
// Engine time that runs `scale` times faster than real time, so a connect's fixed
// waits (2.6 s) pass in tens of milliseconds while threads still really interleave.
#include <chrono>
#include <cstdint>
#include <thread>

#include "engine/os/clock.h"

namespace varnel::sim {

class ScaledClock : public os::Clock {
 public:
  explicit ScaledClock(std::uint32_t scale = 1) : scale_(scale == 0 ? 1 : scale) {}
  std::uint64_t NowMs() override {
    const auto real = std::chrono::steady_clock::now() - origin_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(real).count()) *
           scale_ / 1000;
  }
  void SleepMs(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::uint64_t>(ms) * 1000 / scale_));
  }
  // Real time until engine time `ms` (0 when it has passed).
  void SleepUntil(std::uint64_t ms) {
    const std::uint64_t now = NowMs();
    if (ms > now) SleepMs(static_cast<std::uint32_t>(ms - now));
  }
  std::uint32_t scale() const { return scale_; }

 private:
  const std::uint32_t scale_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

}  // namespace varnel::sim
