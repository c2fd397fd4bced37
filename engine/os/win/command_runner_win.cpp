#include <windows.h>

#include <string>
#include <vector>

#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

// ipconfig answers in well under a second; one that takes this long is stuck.
constexpr std::uint32_t kCommandOutputLimitMs = 10000;

}  // namespace

HiddenRunResult WinCommandRunner::RunHidden(const std::string& command_line, std::uint32_t timeout_ms) {
  HiddenRunResult result;
  // UTF-16, so that adapter names in any language reach netsh intact.
  std::vector<wchar_t> buffer;
  if (!WideCommandLine(command_line, &buffer)) {
    result.start_error = kCommandLineTooLong;
    return result;
  }

  // The interpreter by its full path, started in the system folder: cmd.exe looks for
  // "route" and "netsh" in its current folder first, and an elevated process may have
  // been started from a folder a user can write to.
  wchar_t system_dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH - 16) {
    result.start_error = GetLastError();
    return result;
  }
  std::wstring interpreter(system_dir, length);
  interpreter += L"\\cmd.exe";
  const bool bare = command_line.rfind("cmd.exe ", 0) == 0;

  STARTUPINFOW startup{};
  startup.cb = sizeof(STARTUPINFOW);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};

  // A tool started by cmd.exe (netsh, route) cannot outlive a time-out and land its
  // change later.
  UniqueHandle job = CreateKillOnCloseJob();
  // Suspended so that the interpreter is inside the job before it can start anything.
  const DWORD flags = CREATE_NO_WINDOW | (job.valid() ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(bare ? interpreter.c_str() : nullptr, buffer.data(), nullptr, nullptr, FALSE, flags, nullptr,
                      system_dir, &startup, &info)) {
    result.start_error = GetLastError();
    return result;
  }
  result.started = true;
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  if (job.valid() && !AssignProcessToJobObject(job.get(), process.get())) job.reset();
  if (flags & CREATE_SUSPENDED) ResumeThread(thread.get());

  if (WaitForSingleObject(process.get(), timeout_ms) != WAIT_OBJECT_0) {
    if (job.valid()) {
      TerminateJobObject(job.get(), 1);
    } else {
      TerminateProcess(process.get(), 1);
    }
    result.timed_out = true;
    result.exit_code = 1;
    return result;
  }
  DWORD exit_code = 1;
  if (GetExitCodeProcess(process.get(), &exit_code)) result.exit_code = exit_code;
  return result;
}

bool WinCommandRunner::ReadCommandOutput(const std::string& command_line, std::string* output) {
  // Hidden, through a pipe of our own and with a time limit: _wpopen opens a console
  // window from a window application (the plugin's) and waits as long as the tool does.
  // The tool comes from the system folder, never from the current one.
  wchar_t system_dir[MAX_PATH];
  const UINT length = GetSystemDirectoryW(system_dir, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return false;
  const std::string program_dir = WideToUtf8(system_dir, length);
  const std::string program = command_line.substr(0, command_line.find(' '));
  const bool bare = program.find_first_of("\\/:\"") == std::string::npos;
  WinProcessLauncher launcher;
  CapturedRun run =
      launcher.RunCaptured(bare ? program_dir + "\\" + command_line : command_line, kCommandOutputLimitMs);
  if (!run.started || run.timed_out) return false;
  *output = std::move(run.output);
  return true;
}

}  // namespace varnel::os::win
