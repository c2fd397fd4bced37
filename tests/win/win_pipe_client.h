#pragma once
// A bare client of the service's pipe that can send any bytes, well-formed or not.
#include <windows.h>

#include <string>

#include "engine/os/win/unique_handle.h"
#include "ipc/command.h"
#include "ipc/win/pipe_client_access.h"
#include "tests/ipc/frame_bytes.h"

namespace varnel::wintest {

// WaitNamedPipeW, asked again while it fails at once: between two instances the pipe
// is briefly absent, and Wine also fails at once while the old instance closes.
inline bool WaitForPipe(DWORD wait_ms, const wchar_t* name = ipc::kPipeNameW) {
  const ULONGLONG deadline = GetTickCount64() + wait_ms;
  for (int attempt = 0;; ++attempt) {
    const ULONGLONG now = GetTickCount64();
    if (WaitNamedPipeW(name, now < deadline ? static_cast<DWORD>(deadline - now) : 1)) return true;
    if (GetTickCount64() >= deadline) return false;
    Sleep(attempt < 20 ? 0 : 1);
  }
}

class RawPipe {
 public:
  explicit RawPipe(const wchar_t* name = ipc::kPipeNameW) : name_(name) {}

  // Between two instances the pipe is briefly absent: ask again until `wait_ms` passed.
  bool Open(DWORD wait_ms = 5000) {
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    for (;;) {
      const ULONGLONG now = GetTickCount64();
      if (now >= deadline || !WaitForPipe(static_cast<DWORD>(deadline - now), name_)) return false;
      pipe_.reset(CreateFileW(name_, varnel::ipc::kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                              varnel::ipc::kPipeClientQualityOfService, nullptr));
      if (pipe_.valid()) return true;
      Sleep(0);
    }
  }
  HANDLE handle() const { return pipe_.get(); }

  bool Write(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      DWORD written = 0;
      if (!WriteFile(pipe_.get(), bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &written, nullptr)) {
        return false;
      }
      done += written;
    }
    return true;
  }
  bool ReadExact(char* buffer, size_t count) {
    while (count > 0) {
      DWORD got = 0;
      if (!ReadFile(pipe_.get(), buffer, static_cast<DWORD>(count), &got, nullptr) || got == 0) return false;
      buffer += got;
      count -= got;
    }
    return true;
  }
  bool ReadReply(std::string* reply) {
    char header[4];
    if (!ReadExact(header, 4)) return false;
    const std::uint32_t length = test::ReadU32(header);
    reply->assign(length, '\0');
    return length == 0 || ReadExact(&(*reply)[0], length);
  }
  // One request and its reply; "<no reply>" when none came.
  std::string Exchange(std::uint32_t command, const std::string& payload) {
    std::string reply;
    if (!Write(test::Request(command, payload))) return "<write failed>";
    return ReadReply(&reply) ? reply : "<no reply>";
  }


 private:
  const wchar_t* name_;
  os::win::UniqueHandle pipe_;
};

}  // namespace varnel::wintest
