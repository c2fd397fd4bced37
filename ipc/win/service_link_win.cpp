// The service client's link to the real machine: the service control manager and the
// service's named pipe.
#include <windows.h>

#include "engine/os/win/unique_handle.h"
#include "ipc/win/handle_io.h"
#include "ipc/win/pipe_client_access.h"
#include "ipc/win/sc_handle.h"
#include "ipc/command.h"
#include "ipc/service_link.h"

namespace varnel::ipc {
namespace {

using win::ScHandle;

// Wraps one opened service; the ScHandle member closes it when this object is destroyed.
class WinServiceHandle : public ServiceHandle {
 public:
  explicit WinServiceHandle(SC_HANDLE handle) : handle_(handle) {}
  bool QueryState(std::uint32_t* state) override {
    SERVICE_STATUS status = {};
    if (!QueryServiceStatus(handle_.get(), &status)) return false;
    *state = status.dwCurrentState;
    return true;
  }
  std::uint32_t Start() override {
    // Returns 0 when the start was accepted; otherwise returns the GetLastError code, such as 1056
    // (kErrorServiceAlreadyRunning) when the service already runs.
    return StartServiceW(handle_.get(), 0, nullptr) ? 0 : static_cast<std::uint32_t>(GetLastError());
  }
  void SendStop() override {
    SERVICE_STATUS status = {};
    // The returned status and the ControlService result are both discarded, as the interface
    // promises.
    ControlService(handle_.get(), SERVICE_CONTROL_STOP, &status);
  }

 private:
  ScHandle handle_;
};

class WinServiceManager : public ServiceManagerHandle {
 public:
  explicit WinServiceManager(SC_HANDLE handle) : handle_(handle) {}
  std::unique_ptr<ServiceHandle> OpenServiceHandle(const std::string& name, std::uint32_t access) override {
    // Service names are ASCII.
    const std::wstring wide(name.begin(), name.end());
    SC_HANDLE service = OpenServiceW(handle_.get(), wide.c_str(), access);
    if (service == nullptr) return nullptr;
    return std::make_unique<WinServiceHandle>(service);
  }

 private:
  ScHandle handle_;
};

class WinPipeClient : public PipeClientStream {
 public:
  explicit WinPipeClient(HANDLE pipe) : pipe_(pipe) {}
  // A failure code is stored in last_error_, where LastError reads it.
  bool ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) override {
    return win::ReadHandle(pipe_.get(), buffer, count, got, &last_error_);
  }
  bool WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    return win::WriteHandle(pipe_.get(), buffer, count, written, &last_error_);
  }
  void SetByteReadMode() override {
    DWORD mode = PIPE_READMODE_BYTE;
    // The result is not checked; the call asks for byte read mode on this client's end.
    SetNamedPipeHandleState(pipe_.get(), &mode, nullptr, nullptr);
  }
  std::uint32_t ServerProcessId() override {
    ULONG pid = 0;
    // 0 is what the interface defines as "cannot be told".
    return GetNamedPipeServerProcessId(pipe_.get(), &pid) ? pid : 0;
  }
  std::optional<std::uint64_t> ServerProcessStart() override {
    const std::uint32_t pid = ServerProcessId();
    if (pid == 0) return std::nullopt;
    // PROCESS_QUERY_LIMITED_INFORMATION is enough for GetProcessTimes; if the process cannot be
    // opened, no start time is returned.
    os::win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process.get() == nullptr) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
    // The FILETIME creation time is joined into one 64-bit count, which together with the pid
    // names a single process.
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  }
  std::uint32_t LastError() const override { return last_error_; }

 private:
  os::win::UniqueHandle pipe_;
  DWORD last_error_ = 0;
};

class WinServiceLink : public ServiceLink {
 public:
  std::unique_ptr<ServiceManagerHandle> OpenManager() override {
    // Connect access is enough to open individual services afterwards.
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return nullptr;
    return std::make_unique<WinServiceManager>(manager);
  }
  std::uint32_t WaitForPipe(std::uint32_t timeout_ms) override {
    // Returns 0 once a pipe instance is free; a timeout or a missing pipe gives the GetLastError
    // code.
    return WaitNamedPipeW(kPipeNameW, timeout_ms) ? 0 : static_cast<std::uint32_t>(GetLastError());
  }
  std::unique_ptr<PipeClientStream> OpenPipe(std::uint32_t* error) override {
    // OPEN_EXISTING only joins an instance the server has already created. The quality-of-service
    // flags limit the server to identifying the client.
    HANDLE pipe = CreateFileW(kPipeNameW, kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL | kPipeClientQualityOfService, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
      *error = GetLastError();
      return nullptr;
    }
    return std::make_unique<WinPipeClient>(pipe);
  }
  std::optional<std::uint32_t> ServiceProcessId() override {
    // Opens its own manager and service handles for this query; both ScHandles close them at the
    // end of the scope.
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (manager.get() == nullptr) return std::nullopt;
    ScHandle service(OpenServiceW(manager.get(), kServiceNameW, SERVICE_QUERY_STATUS));
    if (service.get() == nullptr) return std::nullopt;
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    // SC_STATUS_PROCESS_INFO fills SERVICE_STATUS_PROCESS, which carries dwProcessId.
    if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed)) {
      return 0u;  // installed, but which process serves it cannot be told: trust none
    }
    return status.dwProcessId;  // 0 while no process runs it
  }
  void Sleep(std::uint32_t ms) override { ::Sleep(ms); }
  // GetTickCount64 counts milliseconds since boot and never goes backwards.
  std::uint64_t NowMs() override { return GetTickCount64(); }
};

}  // namespace

ServiceLink& SystemServiceLink() {
  // Built once on first use and shared by every caller.
  static WinServiceLink link;
  return link;
}

}  // namespace varnel::ipc
