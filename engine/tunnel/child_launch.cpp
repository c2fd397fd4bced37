/*
 * Builds the command lines for Xray and tun2socks and starts them through the injected launcher.
 * Each started process goes into a ChildProcess record, and its two pipes go to output pumps.
 * ValidateXrayConfig makes a separate test launch of Xray and polls it in 100 ms slices against a
 * deadline on the injected clock, ending it early when `active` drops. KillStaleChildren works
 * from a single process snapshot: it maps ids to creation times to judge whether each candidate's
 * parent still lives, then opens the remaining candidates and ends those whose image lies under
 * this program's folder.
 */
#include "engine/tunnel/child_launch.h"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <map>

#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/output_pumps.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

// Each wait on the validation process lasts at most this long, so a drop of `active` or a passed
// deadline is noticed within about 100 ms.
constexpr std::uint32_t kValidationSliceMs = 100;

// Lowercases byte by byte through unsigned char, so bytes above 127 reach tolower without a
// negative value; used to compare executable names and path prefixes regardless of case.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string Quoted(const fs::path& program) { return "\"" + PathUtf8(program) + "\""; }

// A launch with both streams piped; a stream whose pipe failed goes to our own handle.
os::Launch LaunchPumped(os::ProcessLauncher& launcher, const std::string& command_line, const fs::path& dir,
                        bool write_restricted, const char* stdout_failed, const char* stderr_failed) {
  os::LaunchRequest request;
  request.command_line = command_line;
  request.working_directory = dir;
  request.capture_output = true;
  request.write_restricted = write_restricted;
  os::Launch launch = launcher.Start(request);
  // A failed pipe is only reported: the launch still counts, and callers decide on
  // `launch.process` alone.
  if (launch.stdout_pipe_failed) std::cerr << stdout_failed << std::endl;
  if (launch.stderr_pipe_failed) std::cerr << stderr_failed << std::endl;
  return launch;
}

}  // namespace

std::string XrayCommandLine(const fs::path& xray, const std::string& args) { return Quoted(xray) + " " + args; }

std::string XrayConfigCommandLine(const fs::path& xray, const fs::path& config_file) {
  return XrayCommandLine(xray, "-config \"" + PathUtf8(config_file) + "\"");
}

bool ValidateXrayConfig(os::ProcessLauncher& launcher, os::Clock& clock, const fs::path& xray,
                        const std::string& config_file, const std::atomic<bool>& active) {
  // An empty path means there is no Xray to run: nothing is launched and the configuration counts
  // as refused.
  if (xray.empty()) return false;
  os::LaunchRequest request;
  request.command_line = XrayCommandLine(xray, "run -test -config \"" + config_file + "\"");
  request.working_directory = xray.parent_path();
  // The configuration is the user's: what it names, Xray must not write with our rights.
  request.write_restricted = true;
  os::Launch launch = launcher.Start(request);
  if (!launch.process) {
    std::cerr << "VPN Service: Could not run xray config validation" << std::endl;
    return false;
  }
  // The deadline is absolute on the injected clock, and the loop wakes at least every
  // kValidationSliceMs. With the 15000 ms limit, a stuck Xray is ended after about 150 slices.
  const std::uint64_t deadline = clock.NowMs() + kValidationLimitMs;
  while (!launch.process->WaitForExit(kValidationSliceMs)) {
    if (!active.load()) {
      launch.process->Terminate(ChildProcess::kKilledExitCode);
      // When stopped by the caller, the result is false whatever Xray would have answered; the
      // short grace wait lets the termination land before the handle is dropped.
      launch.process->WaitForExit(ChildProcess::kKillGraceMs);
      return false;
    }
    if (clock.NowMs() >= deadline) {
      std::cerr << "VPN Service: Xray config validation did not finish in " << kValidationLimitMs << "ms; ended"
                << std::endl;
      launch.process->Terminate(ChildProcess::kKilledExitCode);
      launch.process->WaitForExit(ChildProcess::kKillGraceMs);
      // Unlike a stop, a timeout falls through to the exit-code check. The terminated process
      // reads kKilledExitCode (1), or 1 from value_or when no code is available, so it is reported
      // as a failed validation.
      break;
    }
  }
  const std::uint32_t code = launch.process->ExitCode().value_or(1);
  if (code == 0) return true;
  std::cerr << "VPN Service: Xray config validation failed (exit " << code << ")" << std::endl;
  TunnelLog("Xray config validation failed (exit " + std::to_string(code) + ")");
  return false;
}

bool StartXray(os::ProcessLauncher& launcher, const fs::path& xray, const std::string& config_file,
               ChildProcess& record) {
  // Empties the record first, closing any earlier Xray, so a failed launch leaves no old process
  // in it.
  record.Replace(nullptr);
  const std::string command_line = XrayCommandLine(xray, "-config \"" + config_file + "\"");
  os::Launch launch = LaunchPumped(launcher, command_line, xray.parent_path(), true,
                                   "VPN Service: Failed to create Xray stdout pipe",
                                   "VPN Service: Failed to create Xray stderr pipe");
  if (!launch.process) return false;
  record.Replace(std::move(launch.process));
  // The pumps start only after the process is in the record; each pump takes ownership of its
  // pipe.
  StartPump(&PumpXrayOutput, std::move(launch.stdout_pipe), "stdout");
  StartPump(&PumpXrayOutput, std::move(launch.stderr_pipe), "stderr");
  return true;
}

bool StartTun2Socks(os::ProcessLauncher& launcher, const fs::path& tun2socks,
                    std::uint16_t socks_port, ChildProcess& record) {
  record.Replace(nullptr);
  const std::string proxy = "socks5://127.0.0.1:" + std::to_string(socks_port);
  const std::string command_line =
      Quoted(tun2socks) + " -device tun://Varnel -proxy " + proxy + " -loglevel warning";
  std::cerr << "VPN Service: Starting Tun2Socks with command: " << command_line << std::endl;
  // Its command line is ours alone, and Wintun needs the service's rights.
  os::Launch launch = LaunchPumped(launcher, command_line, tun2socks.parent_path(), false,
                                   "VPN Service: Failed to create stdout pipe",
                                   "VPN Service: Failed to create stderr pipe");
  if (!launch.process) {
    std::cerr << "VPN Service: Failed to launch tun2socks. Error code: " << launch.error << std::endl;
    std::cerr << "VPN Service: Make sure the application is running as Administrator!" << std::endl;
    return false;
  }
  std::cerr << "VPN Service: Tun2Socks process started successfully (PID: " << launch.process->Id() << ")"
            << std::endl;
  record.Replace(std::move(launch.process));
  StartPump(&PumpTun2SocksOutput, std::move(launch.stdout_pipe), "stdout");
  StartPump(&PumpTun2SocksOutput, std::move(launch.stderr_pipe), "stderr");
  return true;
}

void KillStaleChildren(os::ProcessLauncher& launcher, os::Paths& paths) {
  const std::optional<fs::path> own_dir = paths.ExecutableDirectory(false);
  if (!own_dir || own_dir->empty()) return;
  // Example: the folder C:\App becomes the prefix c:\app\, and the trailing separator keeps
  // c:\application\xray.exe from matching. The separator added is whichever kind the path already
  // contains.
  std::string prefix = Lower(own_dir->u8string());
  if (prefix.back() != '\\' && prefix.back() != '/') prefix += (prefix.find('\\') != std::string::npos ? '\\' : '/');

  const std::vector<os::ProcessEntry> snapshot = launcher.Snapshot();
  // Built from the same snapshot as the candidates, so parent lookups and candidates describe one
  // moment.
  std::map<std::uint32_t, std::uint64_t> running;  // id -> creation time
  for (const os::ProcessEntry& entry : snapshot) running[entry.id] = entry.creation_time;
  const std::uint32_t self = launcher.CurrentProcessId();
  // The process that started `child` still runs: a process of the parent's id that
  // started before the child (a later one only got the dead parent's id).
  auto parent_alive = [&running](const os::ProcessEntry& child) {
    const auto parent = running.find(child.parent_id);
    if (parent == running.end()) return false;
    // Example: a parent with id 400 created at 900 and a child created at 1000 count as alive. A
    // process now holding id 400 but created at 1200 reused the id, so the child is treated as
    // orphaned. A creation time of 0 on either side cannot be compared and counts as alive.
    return parent->second == 0 || child.creation_time == 0 || parent->second <= child.creation_time;
  };

  for (const os::ProcessEntry& entry : snapshot) {
    const std::string name = Lower(entry.exe_name);
    if (name != "xray.exe" && name != "tun2socks.exe") continue;
    // Another living process's child: the service's, or the application's own engine.
    if (entry.parent_id != self && parent_alive(entry)) continue;
    // Children of this process are always candidates. The image path is read from the opened
    // process rather than taken from the snapshot name, so a same-named program elsewhere keeps
    // running.
    std::unique_ptr<os::Process> process = launcher.Open(entry.id);
    if (!process) continue;
    const std::optional<std::string> image = process->ImagePath();
    if (!image) continue;
    // Only a case-insensitive prefix match on the full image path ends the process; one that
    // cannot be opened, or whose path cannot be read, is skipped.
    if (Lower(*image).compare(0, prefix.size(), prefix) == 0) process->Terminate(ChildProcess::kKilledExitCode);
  }
}

}  // namespace varnel
