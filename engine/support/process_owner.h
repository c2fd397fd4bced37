#pragma once
// Which process wrote a state file, and whether it still runs: a file whose writer is
// gone is a crash's leftover for the next process to repair.
#include <cstdint>
#include <string>

#include "engine/os/process_launcher.h"

namespace varnel {

struct ProcessOwner {
  std::uint32_t pid = 0;
  std::string exe;  // image name as the process table gives it
  // With the id, names the process: a restarted program may get the id of the one
  // that died. 0 when not known (an older journal).
  std::uint64_t created = 0;
};

ProcessOwner CurrentProcessOwner(os::ProcessLauncher& processes);
// True when `owner` is this process: same id, and same creation time when it is known.
bool IsCurrentProcess(os::ProcessLauncher& processes, const ProcessOwner& owner);
// True when the process table lists `owner`'s id with the same creation time (when
// both are known) under the same image name (compared without ASCII case; any name
// when none was recorded).
bool OwnerStillRuns(os::ProcessLauncher& processes, const ProcessOwner& owner);

}  // namespace varnel
