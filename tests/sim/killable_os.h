#pragma once
// The simulated machine as one process sees it, up to the moment that process is
// killed. Until then every call reaches the machine; from then on none that would
// change it does (reads still answer), as for a process that no longer runs. The kill
// does what the system does for a dead process: its filter-engine sessions close
// (taking their dynamic filters), its adapter handles close, the read ends of its
// children's pipes close. Its children keep running, and its files stay.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/os/system_os.h"
#include "tests/sim/sim_machine.h"

namespace varnel::sim {

class KillableOs {
 public:
  // `pid` and `creation_time` are what the doomed process gives itself (0: a creation
  // time later than every process's so far).
  KillableOs(SimMachine& machine, std::uint32_t pid, std::uint64_t creation_time = 0);
  ~KillableOs();
  KillableOs(const KillableOs&) = delete;
  KillableOs& operator=(const KillableOs&) = delete;

  os::Os& os() { return os_; }
  void Kill();
  bool killed() const;
  // Every call of the process that would change the machine (a command, a route, an
  // interface metric, a registry value, a filter, a file, a process started or ended,
  // ...) is a moment it can die at: `crash` runs instead of the `nth_change`th (from 1),
  // which then does not happen. `crash` is expected to Kill().
  void SetCrashPoint(std::uint64_t nth_change, std::function<void()> crash);
  // The kinds of the changes asked for so far, in order ("route add", "file write", ...).
  std::vector<std::string> Changes();

  struct Gate;  // shared with the objects it hands out
  struct Wrappers;

 private:
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<Wrappers> wrappers_;
  os::Os os_;
};

}  // namespace varnel::sim
