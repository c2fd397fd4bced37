#include "engine/support/interruptible_wait.h"

#include <algorithm>

namespace varnel {

bool SleepWhileSet(os::Clock& clock, const std::atomic<bool>& flag, std::uint32_t ms) {
  constexpr std::uint64_t kSliceMs = 100;
  std::uint64_t consumed = 0;  // wide enough that the last slice cannot wrap it
  while (consumed < ms && flag.load()) {
    const std::uint64_t slice = std::min<std::uint64_t>(ms - consumed, kSliceMs);
    clock.SleepMs(static_cast<std::uint32_t>(slice));
    consumed += kSliceMs;
  }
  return flag.load();
}

}  // namespace varnel
