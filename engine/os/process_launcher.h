#pragma once
#include <cstdint>
#include <string>

namespace varnel::os {

struct CapturedRun {
  bool started = false;
  bool timed_out = false;  // the child had to be terminated
  std::string output;      // standard output and standard error, interleaved as written
};

// Launches external programs without a window.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Runs `command_line` with both output streams piped to us, waits up to `timeout_ms`,
  // terminates it past that, and returns what it printed (also after a time-out).
  virtual CapturedRun RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) = 0;
};

}  // namespace varnel::os
