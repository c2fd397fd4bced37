#pragma once
#include <atomic>
#include <cstdint>

#include "engine/os/clock.h"

namespace varnel {

// Waits up to `ms` in slices of at most 100 ms on `clock`, ending early once `flag`
// drops. Returns the flag.
bool SleepWhileSet(os::Clock& clock, const std::atomic<bool>& flag, std::uint32_t ms);

// Same, in real time.
inline bool SleepWhileSet(const std::atomic<bool>& flag, std::uint32_t ms) {
  return SleepWhileSet(os::SteadyClock(), flag, ms);
}

}  // namespace varnel
