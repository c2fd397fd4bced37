/*
 * Provides the real Clock, backed by std::chrono::steady_clock, so its times never jump when the
 * wall clock changes. NowMs counts milliseconds from that clock's unspecified epoch, so its values
 * are only useful as differences.
 */
#include <chrono>
#include <thread>

#include "engine/os/clock.h"

namespace varnel::os {
namespace {

class RealClock : public Clock {
 public:
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  void SleepMs(std::uint32_t ms) override {
    // Sleeps against the same steady clock that NowMs reads.
    std::this_thread::sleep_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms));
  }
};

}  // namespace

Clock& SteadyClock() {
  // Never destroyed: engines stopped by exit-time handlers still need it.
  static RealClock* const clock = new RealClock();
  return *clock;
}

}  // namespace varnel::os
