#pragma once
// A child process for the Wine tests: standard input from us, standard output and
// standard error together into a buffer read by a thread of its own.
#include <windows.h>

#include <mutex>
#include <string>
#include <thread>

#include "engine/os/win/unique_handle.h"

namespace varnel::wintest {

class WinChild {
 public:
  // `command_line` as CreateProcessW takes it; `directory` may be empty.
  WinChild(const std::wstring& command_line, const std::wstring& directory = std::wstring()) {
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!CreatePipe(&in_read, &in_write, &inherit, 0) || !CreatePipe(&out_read, &out_write, &inherit, 0)) return;
    SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    stdin_.reset(in_write);
    stdout_.reset(out_read);
    os::win::UniqueHandle child_in(in_read), child_out(out_write);

    STARTUPINFOW startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = child_in.get();
    startup.hStdOutput = child_out.get();
    startup.hStdError = child_out.get();
    PROCESS_INFORMATION info = {};
    std::wstring line = command_line;
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                        directory.empty() ? nullptr : directory.c_str(), &startup, &info)) {
      return;
    }
    process_.reset(info.hProcess);
    CloseHandle(info.hThread);
    reader_ = std::thread([this] {
      char buffer[4096];
      DWORD got = 0;
      while (ReadFile(stdout_.get(), buffer, sizeof buffer, &got, nullptr) && got > 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        output_.append(buffer, got);
      }
    });
  }

  ~WinChild() {
    if (process_.valid() && !Wait(0)) TerminateProcess(process_.get(), 1);
    CloseInput();
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return process_.valid(); }

  void Write(const std::string& text) {
    DWORD written = 0;
    WriteFile(stdin_.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  }
  void CloseInput() { stdin_.reset(); }

  // True when the process ended within `ms`.
  bool Wait(DWORD ms) { return WaitForSingleObject(process_.get(), ms) == WAIT_OBJECT_0; }
  DWORD ExitCode() {
    DWORD code = 0;
    GetExitCodeProcess(process_.get(), &code);
    return code;
  }
  // Output so far; after the process ended, all of it.
  std::string Output() {
    if (Wait(0) && reader_.joinable()) reader_.join();
    std::lock_guard<std::mutex> lock(mutex_);
    return output_;
  }
  // Waits until the output contains `text` or `ms` passed.
  bool WaitForOutput(const std::string& text, DWORD ms) {
    for (DWORD waited = 0;; waited += 20) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (output_.find(text) != std::string::npos) return true;
      }
      if (waited >= ms) return false;
      Sleep(20);
    }
  }

 private:
  os::win::UniqueHandle process_;
  os::win::UniqueHandle stdin_;
  os::win::UniqueHandle stdout_;
  std::thread reader_;
  std::mutex mutex_;
  std::string output_;
};

// Runs a program to its end (at most `ms`) and returns its exit code and output.
struct ChildResult {
  DWORD exit_code = 0xFFFFFFFF;
  std::string output;
};
inline ChildResult RunChild(const std::wstring& command_line, DWORD ms = 30000) {
  WinChild child(command_line);
  ChildResult result;
  child.CloseInput();
  if (child.started() && child.Wait(ms)) result.exit_code = child.ExitCode();
  result.output = child.Output();
  return result;
}

}  // namespace varnel::wintest
