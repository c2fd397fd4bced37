#pragma once
#include <cstdint>

namespace varnel::os {

// The engines' time: waits and durations go through it, so the simulated machine can
// run a connect's fixed waits faster than real time.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary fixed moment; never goes back.
  virtual std::uint64_t NowMs() = 0;
  virtual void SleepMs(std::uint32_t ms) = 0;
};

// Real time (the steady clock).
Clock& SteadyClock();

}  // namespace varnel::os
