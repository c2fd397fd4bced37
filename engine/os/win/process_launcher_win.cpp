#include <windows.h>

#include <vector>

#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"

namespace varnel::os::win {
namespace {

constexpr DWORD kReadChunk = 4095;
constexpr DWORD kDrainSliceMs = 10;

// Reads whatever the pipe holds now; never blocks on an empty pipe.
void DrainAvailable(HANDLE pipe, std::string* out) {
  char buffer[kReadChunk + 1];
  DWORD available = 0;
  while (PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
    DWORD read = 0;
    if (!ReadFile(pipe, buffer, kReadChunk, &read, nullptr) || read == 0) break;
    buffer[read] = '\0';
    out->append(buffer);  // up to the first zero byte
  }
}

}  // namespace

CapturedRun WinProcessLauncher::RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) {
  CapturedRun run;
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) return run;
  UniqueHandle read_end(read_raw);
  UniqueHandle write_end(write_raw);
  SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOA startup{};
  startup.cb = sizeof(STARTUPINFOA);
  startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.hStdOutput = write_end.get();
  startup.hStdError = write_end.get();
  startup.hStdInput = nullptr;
  startup.wShowWindow = SW_HIDE;
  PROCESS_INFORMATION info{};
  std::vector<char> buffer(command_line.begin(), command_line.end());
  buffer.push_back('\0');
  if (!CreateProcessA(nullptr, buffer.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &startup, &info)) {
    return run;
  }
  run.started = true;
  UniqueHandle process(info.hProcess);
  UniqueHandle thread(info.hThread);
  write_end.reset();

  // Read while waiting: a child whose output outgrows the pipe buffer would otherwise
  // block on its write and be killed as hung.
  const ULONGLONG deadline = GetTickCount64() + timeout_ms;
  for (;;) {
    DrainAvailable(read_end.get(), &run.output);
    const ULONGLONG now = GetTickCount64();
    const DWORD left = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD wait = WaitForSingleObject(process.get(), left < kDrainSliceMs ? left : kDrainSliceMs);
    if (wait == WAIT_OBJECT_0) break;
    if (wait != WAIT_TIMEOUT || left == 0) {
      TerminateProcess(process.get(), 1);
      run.timed_out = true;
      break;
    }
  }
  DrainAvailable(read_end.get(), &run.output);
  return run;
}

}  // namespace varnel::os::win
