#include <windows.h>

#include <stdio.h>

#include <vector>

#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

// A job that ends every process in it when the last handle closes, so that a tool
// started by cmd.exe (netsh, route) cannot outlive a time-out and land its change later.
UniqueHandle CreateKillOnCloseJob() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return UniqueHandle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits)) {
    return UniqueHandle();
  }
  return job;
}

}  // namespace

HiddenRunResult WinCommandRunner::RunHidden(const std::string& command_line, std::uint32_t timeout_ms) {
  HiddenRunResult result;
  // UTF-16, so that adapter names in any language reach netsh intact.
  std::vector<wchar_t> buffer;
  if (!WideCommandLine(command_line, &buffer)) {
    result.start_error = kCommandLineTooLong;
    return result;
  }

  STARTUPINFOW startup{};
  startup.cb = sizeof(STARTUPINFOW);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};

  UniqueHandle job = CreateKillOnCloseJob();
  // Suspended so that the interpreter is inside the job before it can start anything.
  const DWORD flags = CREATE_NO_WINDOW | (job.valid() ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, FALSE, flags, nullptr, nullptr,
                      &startup, &info)) {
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
  const std::vector<wchar_t> wide = Utf8ToWideBuffer(command_line);
  FILE* pipe = _wpopen(wide.data(), L"r");
  if (pipe == nullptr) return false;
  char chunk[128];
  std::string text;
  while (fgets(chunk, sizeof chunk, pipe) != nullptr) text += chunk;
  _pclose(pipe);
  *output = std::move(text);
  return true;
}

}  // namespace varnel::os::win
