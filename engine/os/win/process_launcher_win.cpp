#include <windows.h>

#include <algorithm>
#include <tlhelp32.h>

#include <vector>

#include "engine/os/win/inherit_list.h"
#include "engine/os/win/restricted_token.h"
#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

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

struct InheritablePipe {
  UniqueHandle read_end;   // ours, not inheritable
  UniqueHandle write_end;  // the child's
};

bool CreateInheritablePipe(InheritablePipe* pipe) {
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read_raw = nullptr;
  HANDLE write_raw = nullptr;
  if (!CreatePipe(&read_raw, &write_raw, &inherit, 0)) return false;
  pipe->read_end.reset(read_raw);
  pipe->write_end.reset(write_raw);
  SetHandleInformation(read_raw, HANDLE_FLAG_INHERIT, 0);
  return true;
}

}  // namespace

CapturedRun WinProcessLauncher::RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) {
  CapturedRun run;
  InheritablePipe pipe;
  if (!CreateInheritablePipe(&pipe)) return run;
  UniqueHandle& read_end = pipe.read_end;
  UniqueHandle& write_end = pipe.write_end;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(STARTUPINFOW);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = write_end.get();
  startup.StartupInfo.hStdInput = nullptr;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  InheritList inherit;
  inherit.Add(write_end.get());
  const DWORD extended = inherit.Attach(&startup) ? EXTENDED_STARTUPINFO_PRESENT : 0;
  PROCESS_INFORMATION info{};
  std::vector<wchar_t> buffer;
  if (!WideCommandLine(command_line, &buffer)) return run;
  if (!CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW | extended, nullptr,
                      nullptr, &startup.StartupInfo, &info)) {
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

namespace varnel::os::win {
namespace {

// Our environment block with `extra` set on top (a name already there is replaced,
// compared without case as Windows does), sorted by name as the block should be; empty
// when nothing is added.
std::vector<wchar_t> EnvironmentWith(const std::vector<std::pair<std::string, std::string>>& extra) {
  std::vector<wchar_t> block;
  if (extra.empty()) return block;
  auto name_of = [](const std::wstring& entry) {
    const size_t equals = entry.find(L'=', 1);  // "=C:=C:\\" entries start with '='
    return entry.substr(0, equals);
  };
  std::vector<std::wstring> entries;
  for (const auto& [name, value] : extra) {
    entries.push_back(std::wstring(Utf8ToWideBuffer(name).data()) + L"=" + Utf8ToWideBuffer(value).data());
  }
  const size_t added = entries.size();
  if (wchar_t* const strings = GetEnvironmentStringsW()) {
    for (const wchar_t* entry = strings; *entry != L'\0'; entry += wcslen(entry) + 1) {
      const std::wstring name = name_of(entry);
      bool replaced = false;
      for (size_t i = 0; i < added; ++i) replaced = replaced || _wcsicmp(name_of(entries[i]).c_str(), name.c_str()) == 0;
      if (!replaced) entries.emplace_back(entry);
    }
    FreeEnvironmentStringsW(strings);
  }
  std::sort(entries.begin(), entries.end(), [&](const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(name_of(a).c_str(), name_of(b).c_str()) < 0;
  });
  for (const std::wstring& entry : entries) block.insert(block.end(), entry.c_str(), entry.c_str() + entry.size() + 1);
  block.push_back(L'\0');
  return block;
}

}  // namespace

Launch WinProcessLauncher::Start(const LaunchRequest& request) {
  Launch launch;
  STARTUPINFOEXW extended_startup{};
  STARTUPINFOW& startup = extended_startup.StartupInfo;
  startup.cb = sizeof(STARTUPINFOW);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;
  InheritablePipe out;
  InheritablePipe err;
  InheritList inherit;
  if (request.capture_output) {
    launch.stdout_pipe_failed = !CreateInheritablePipe(&out);
    launch.stderr_pipe_failed = !CreateInheritablePipe(&err);
    startup.dwFlags |= STARTF_USESTDHANDLES;
    // A stream whose pipe failed goes to our own handle instead.
    startup.hStdOutput = out.write_end.valid() ? out.write_end.get() : GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = err.write_end.valid() ? err.write_end.get() : GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    inherit.Add(startup.hStdOutput);
    inherit.Add(startup.hStdError);
    inherit.Add(startup.hStdInput);
  }
  const DWORD extended = inherit.Attach(&extended_startup) ? EXTENDED_STARTUPINFO_PRESENT : 0;
  UniqueHandle job = request.ends_with_us ? CreateKillOnCloseJob() : UniqueHandle();
  // Suspended until it is in the job, so nothing it starts escapes it.
  const DWORD suspended = job.valid() ? CREATE_SUSPENDED : 0;
  // UTF-16 throughout: a program folder or a file name in any language stays intact.
  std::vector<wchar_t> buffer;
  if (!WideCommandLine(request.command_line, &buffer)) {
    launch.error = kCommandLineTooLong;
    return launch;
  }
  const std::wstring dir = request.working_directory.wstring();
  const std::vector<wchar_t> environment = EnvironmentWith(request.environment);
  UniqueHandle token;
  if (request.write_restricted) {
    DWORD error = 0;
    token = MakeWriteRestrictedToken(&error);
    if (!token.valid()) {
      launch.error = error != 0 ? error : ERROR_ACCESS_DENIED;
      return launch;
    }
  }
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | extended | suspended;
  void* const block = environment.empty() ? nullptr : const_cast<wchar_t*>(environment.data());
  const wchar_t* const cwd = dir.empty() ? nullptr : dir.c_str();
  const BOOL inherit_handles = request.capture_output ? TRUE : FALSE;
  PROCESS_INFORMATION info{};
  // A restricted copy of our own primary token needs no assign-token privilege.
  const BOOL created =
      token.valid() ? CreateProcessAsUserW(token.get(), nullptr, buffer.data(), nullptr, nullptr, inherit_handles, flags,
                                           block, cwd, &startup, &info)
                    : CreateProcessW(nullptr, buffer.data(), nullptr, nullptr, inherit_handles, flags, block, cwd,
                                     &startup, &info);
  if (!created) {
    launch.error = GetLastError();
    return launch;  // the pipe ends close with `out` and `err`
  }
  if (job.valid()) {
    if (!AssignProcessToJobObject(job.get(), info.hProcess)) job.reset();
    ResumeThread(info.hThread);
  }
  launch.process = std::make_unique<WinProcess>(UniqueHandle(info.hProcess), UniqueHandle(info.hThread),
                                                info.dwProcessId, std::move(job));
  if (out.read_end.valid()) launch.stdout_pipe = std::make_unique<WinOutputPipe>(std::move(out.read_end));
  if (err.read_end.valid()) launch.stderr_pipe = std::make_unique<WinOutputPipe>(std::move(err.read_end));
  return launch;  // our copies of the write ends close here, so the pipes end with the child
}

namespace {

// 0 when the process cannot be queried (gone, or protected).
std::uint64_t CreationTimeOf(HANDLE process) {
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

}  // namespace

std::vector<ProcessEntry> WinProcessLauncher::Snapshot() {
  std::vector<ProcessEntry> entries;
  UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.valid()) return entries;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
    ProcessEntry listed{entry.th32ProcessID, entry.th32ParentProcessID,
                        WideToUtf8(entry.szExeFile, wcslen(entry.szExeFile))};
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
    if (process.valid()) listed.creation_time = CreationTimeOf(process.get());
    entries.push_back(std::move(listed));
  }
  return entries;
}

std::uint32_t WinProcessLauncher::CurrentProcessId() { return GetCurrentProcessId(); }

std::uint64_t WinProcessLauncher::CurrentProcessCreationTime() { return CreationTimeOf(GetCurrentProcess()); }

std::unique_ptr<Process> WinProcessLauncher::Open(std::uint32_t id) {
  // SYNCHRONIZE: a caller may wait for the end it asked for.
  UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, id));
  if (!process.valid()) return nullptr;
  return std::make_unique<WinProcess>(std::move(process), UniqueHandle(), id);
}

}  // namespace varnel::os::win
