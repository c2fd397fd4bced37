/*
 * Runs a command line hidden through a command runner and turns the outcome into a single true or
 * false, logging failures to the tunnel log.
 */
#include "engine/support/command_exec.h"

#include <iostream>

#include "engine/os/system_os.h"
#include "engine/support/tunnel_log.h"

namespace varnel {

bool RunHiddenCommand(os::CommandRunner& runner, const std::string& command,
                      std::uint32_t timeout_ms, bool log_failure) {
  const os::HiddenRunResult result = runner.RunHidden("cmd.exe /C " + command, timeout_ms);
  if (!result.started) {
    const std::string code = std::to_string(result.start_error);
    std::cerr << "RunHiddenCommand failed (" << code << "): " << command << std::endl;
    TunnelLog("CMD spawn fail (" + code + "): " + command);
    return false;
  }
  std::uint32_t exit_code = result.exit_code;
  // A time-out counts as exit code 1, so with log_failure set it is logged twice: once as a
  // time-out and once as exit=1.
  if (result.timed_out) {
    TunnelLog("CMD timeout: " + command);
    exit_code = 1;
  }
  if (exit_code == 0) return true;
  if (log_failure) TunnelLog("CMD exit=" + std::to_string(exit_code) + ": " + command);
  return false;
}

bool RunHiddenCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  os::CommandRunner* runner = os::SystemOs().commands;
  // If the process-wide set has no runner, the result is false and nothing is logged.
  if (runner == nullptr) return false;
  return RunHiddenCommand(*runner, command, timeout_ms, log_failure);
}

}  // namespace varnel
