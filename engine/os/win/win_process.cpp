/*
 * Shared Windows process helpers: UTF-8 and UTF-16 conversion for text and command lines, an
 * elevation check, a job that kills its processes when closed, and the WinProcess and
 * WinOutputPipe wrappers around owned handles. The wrappers treat an invalid handle as a process
 * that has already exited or a pipe at its end.
 */
#include "engine/os/win/win_process.h"

namespace varnel::os::win {

std::string WideToUtf8(const wchar_t* text, size_t length) {
  // An explicit length means the result carries no terminator; a length of 0 or a failed
  // conversion gives an empty string.
  if (text == nullptr || length == 0) return std::string();
  const int size = static_cast<int>(length);
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, size, nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, size, out.data(), needed, nullptr, nullptr);
  return out;
}

bool WideCommandLine(const std::string& utf8, std::vector<wchar_t>* out) {
  *out = Utf8ToWideBuffer(utf8);
  // The limit is compared with the size including the terminator that Utf8ToWideBuffer appends.
  return out->size() <= kMaxCommandLine;
}

std::vector<wchar_t> Utf8ToWideBuffer(const std::string& text) {
  std::vector<wchar_t> out;
  if (!text.empty()) {
    const int size = static_cast<int>(text.size());
    const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    if (needed > 0) {
      out.resize(static_cast<size_t>(needed));
      MultiByteToWideChar(CP_UTF8, 0, text.data(), size, out.data(), needed);
    }
  }
  // Always terminated, so empty or unconvertible text gives a one-element buffer holding only
  // L'\0'.
  out.push_back(L'\0');
  return out;
}

bool ProcessIsElevated() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  // Owned from here, so the token is closed on both returns.
  UniqueHandle owned(token);
  TOKEN_ELEVATION elevation{};
  DWORD size = sizeof(elevation);
  return GetTokenInformation(token, TokenElevation, &elevation, sizeof(elevation), &size) &&
         elevation.TokenIsElevated != 0;
}

UniqueHandle CreateKillOnCloseJob() {
  UniqueHandle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return UniqueHandle();
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  // Closing the last handle to the job ends every process assigned to it; on any failure an empty
  // handle comes back and the job is closed.
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
    return UniqueHandle();
  }
  return job;
}

bool WinProcess::IsAlive() {
  if (!process_.valid()) return false;
  DWORD code = 0;
  return GetExitCodeProcess(process_.get(), &code) && code == STILL_ACTIVE;
}

void WinProcess::Terminate(std::uint32_t exit_code) {
  if (process_.valid()) TerminateProcess(process_.get(), exit_code);
}

bool WinProcess::WaitForExit(std::uint32_t timeout_ms) {
  if (!process_.valid()) return true;
  // UINT32_MAX maps to INFINITE; a timeout gives false, while a missing handle counts as already
  // exited and gives true.
  const DWORD wait = timeout_ms == UINT32_MAX ? INFINITE : timeout_ms;
  return WaitForSingleObject(process_.get(), wait) == WAIT_OBJECT_0;
}

std::optional<std::uint32_t> WinProcess::ExitCode() {
  DWORD code = 0;
  // STILL_ACTIVE means no exit code yet, so it becomes nullopt.
  if (!process_.valid() || !GetExitCodeProcess(process_.get(), &code) || code == STILL_ACTIVE) {
    return std::nullopt;
  }
  return code;
}

std::optional<std::string> WinProcess::ImagePath() {
  wchar_t buffer[520] = {};
  DWORD size = 520;
  if (!process_.valid() || !QueryFullProcessImageNameW(process_.get(), 0, buffer, &size)) {
    return std::nullopt;
  }
  // size now holds the characters written, excluding the terminator.
  return WideToUtf8(buffer, size);
}

std::size_t WinOutputPipe::Read(char* buffer, std::size_t capacity) {
  DWORD read = 0;
  // Clamped to the DWORD range that ReadFile takes; a failed read, including one after the write
  // end closed, yields 0.
  const DWORD want = capacity > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<DWORD>(capacity);
  if (!read_end_.valid() || !ReadFile(read_end_.get(), buffer, want, &read, nullptr)) return 0;
  return read;
}

}  // namespace varnel::os::win
