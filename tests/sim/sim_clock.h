#pragma once
// Engine time on the simulated machine. The machine's own waits (a child's exit, a
// command that runs into its time limit) go through it too, so every wait in a
// simulated session is on one clock.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "engine/os/clock.h"

namespace varnel::sim {

class SimClock : public os::Clock {
 public:
  // Waits on `cv` (whose mutex `lock` holds) until `done()` or `ms` of this clock have
  // passed. Returns done().
  virtual bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint32_t ms,
                       const std::function<bool()>& done) = 0;
  // Waits until this clock reads `ms` (at once when it has).
  void SleepUntil(std::uint64_t ms) {
    const std::uint64_t now = NowMs();
    if (ms > now) SleepMs(static_cast<std::uint32_t>(ms - now));
  }
  // Waits, without moving time, until every other thread has done what is due at this
  // moment and waits again: something the world does at a moment then comes after what
  // the engine's own waits ending at that moment did. Nothing to wait for in real time.
  virtual void Settle() {}
};

// Real time multiplied by `scale`: quick, but a busy host stretches every step the
// engine takes against its fixed waits. For interactive hosts; sessions whose report
// must not depend on the host run on the virtual clock.
class ScaledClock : public SimClock {
 public:
  explicit ScaledClock(std::uint32_t scale = 1) : scale_(scale == 0 ? 1 : scale) {}
  std::uint64_t NowMs() override {
    const auto real = std::chrono::steady_clock::now() - origin_;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(real).count()) *
           scale_ / 1000;
  }
  void SleepMs(std::uint32_t ms) override { std::this_thread::sleep_for(Real(ms)); }
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint32_t ms,
               const std::function<bool()>& done) override {
    return cv.wait_for(lock, Real(ms), done);
  }
  std::uint32_t scale() const { return scale_; }

 private:
  std::chrono::microseconds Real(std::uint32_t ms) const {
    return std::chrono::microseconds(static_cast<std::uint64_t>(ms) * 1000 / scale_);
  }
  const std::uint32_t scale_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
};

}  // namespace varnel::sim
