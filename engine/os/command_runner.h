#pragma once
#include <cstdint>
#include <string>

namespace varnel::os {

struct HiddenRunResult {
  bool started = false;
  std::uint32_t start_error = 0;  // system error code when !started
  bool timed_out = false;         // the command and everything it started were ended
  std::uint32_t exit_code = 1;    // 1 unless the command ended on its own
};

// Runs command-interpreter lines without a window.
class CommandRunner {
 public:
  virtual ~CommandRunner() = default;
  // `command_line` is the full line, "cmd.exe /C ..." included, as UTF-8.
  virtual HiddenRunResult RunHidden(const std::string& command_line, std::uint32_t timeout_ms) = 0;
  // Runs a command and returns everything it printed on standard output; false when it
  // could not be started.
  virtual bool ReadCommandOutput(const std::string& command_line, std::string* output) = 0;
};

}  // namespace varnel::os
