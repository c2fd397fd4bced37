#pragma once
#include <cstdint>
#include <string>

#include "engine/os/command_runner.h"

namespace varnel {

// Runs `command` through "cmd.exe /C" without a window. True when it ended within
// `timeout_ms` with exit code 0. Start failures and time-outs are always logged; a
// non-zero exit only when `log_failure` is set.
bool RunHiddenCommand(os::CommandRunner& runner, const std::string& command,
                      std::uint32_t timeout_ms, bool log_failure);

// Same, on the process-wide OS set.
bool RunHiddenCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure);

}  // namespace varnel
