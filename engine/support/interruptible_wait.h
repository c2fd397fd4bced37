#pragma once
#include <atomic>
#include <cstdint>

namespace varnel {

// Waits up to `ms` in slices of at most 100 ms, ending early once `flag` drops.
// Returns the flag.
bool SleepWhileSet(const std::atomic<bool>& flag, std::uint32_t ms);

}  // namespace varnel
