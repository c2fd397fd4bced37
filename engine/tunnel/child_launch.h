#pragma once
// Starting the tunnel's two external programs, validating a configuration with Xray,
// and ending copies that earlier runs left behind.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/os/clock.h"
#include "engine/os/paths.h"
#include "engine/os/process_launcher.h"
#include "engine/tunnel/child_process.h"

namespace varnel {

// The command line that runs xray.exe at `xray` with `args` (the path quoted).
std::string XrayCommandLine(const std::filesystem::path& xray, const std::string& args);
// Its "-config <file>" form, the way both engines run Xray on a configuration file.
std::string XrayConfigCommandLine(const std::filesystem::path& xray, const std::filesystem::path& config_file);

// How long a validation may run: Xray answers in well under a second, so one that
// takes this long is stuck and is ended with exit code 1.
constexpr std::uint32_t kValidationLimitMs = 15000;

// Runs "xray run -test -config <file>" without a window and waits for its verdict in
// slices while `active` holds, for at most kValidationLimitMs on `clock`. True when Xray
// exited 0. A validation still running when `active` drops is ended (it must not keep
// a stop waiting) and counts as refused.
bool ValidateXrayConfig(os::ProcessLauncher& launcher, os::Clock& clock, const std::filesystem::path& xray,
                        const std::string& config_file, const std::atomic<bool>& active);

// Starts "xray -config <file>" in its own folder with both output streams pumped to
// standard error; the process goes into `record`. False when it could not be created.
bool StartXray(os::ProcessLauncher& launcher, const std::filesystem::path& xray,
               const std::string& config_file, ChildProcess& record);

// Starts tun2socks on the "Varnel" adapter towards socks5://127.0.0.1:<port>, with its
// output pumped to standard error and the shared log.
bool StartTun2Socks(os::ProcessLauncher& launcher, const std::filesystem::path& tun2socks,
                    std::uint16_t socks_port, ChildProcess& record);

// Ends every xray.exe and tun2socks.exe that runs from this program's folder or below
// it, unless another living process started it: the service's children must survive
// the application's own engine, and the reverse.
void KillStaleChildren(os::ProcessLauncher& launcher, os::Paths& paths);

}  // namespace varnel
