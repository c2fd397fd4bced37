/*
 * Implements the Windows side of the pipe server. WinPipeListener creates overlapped, local-only
 * named-pipe instances with a fixed security descriptor, and RunServerLoop drives them. Each
 * client is checked by process id, then process handle, then image path, and finally against the
 * directory of the service's own executable. Its token is read into a CallerIdentity.
 * RunPipeServer and ServeConnection serve through ConnectionManager::Instance and the process-wide
 * SessionOwner, while WakePipeServer connects as a client so that a waiting loop returns.
 */
#include "service/win/pipe_server_win.h"

#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/os/win/local_memory.h"
#include "engine/os/win/win_process.h"
#include "engine/support/tunnel_log.h"
#include "engine/connection_manager.h"
#include "ipc/command.h"
#include "ipc/win/pipe_client_access.h"
#include "service/caller_rule.h"
#include "service/pipe_server.h"
#include "service/win/win_pipe_instance.h"

namespace varnel::service {
namespace {

// Local users may read and write data and attributes (0x12019b: FILE_GENERIC_READ and
// FILE_GENERIC_WRITE without FILE_APPEND_DATA, which on a pipe is
// FILE_CREATE_PIPE_INSTANCE). With generic write any of them could add an instance of
// our pipe and take requests, credentials included, meant for the service.
constexpr wchar_t kPipeSddl[] = L"O:BAG:BAD:(A;;GA;;;SY)(A;;0x12019b;;;BU)(A;;0x12019b;;;AU)";
// The same byte size is used for both the outbound and the inbound buffer.
constexpr DWORD kPipeBufferBytes = 0x100000;
// At most two instances of the name may exist; a third CreateNamedPipeW call fails.
constexpr DWORD kPipeInstances = 2;

class WinPipeListener : public PipeListener {
 public:
  explicit WinPipeListener(std::uint32_t request_timeout_ms) : request_timeout_ms_(request_timeout_ms) {}

  // The descriptor is rebuilt for each instance and freed once the pipe is created.
  std::unique_ptr<PipeInstance> Create(bool first, std::uint32_t* error) override {
    PSECURITY_DESCRIPTOR raw = nullptr;
    os::win::LocalMemory descriptor;  // null when the conversion failed
    if (ConvertStringSecurityDescriptorToSecurityDescriptorW(kPipeSddl, SDDL_REVISION_1, &raw, nullptr)) {
      descriptor.reset(raw);
    }
    SECURITY_ATTRIBUTES attributes = {};
    attributes.nLength = sizeof attributes;
    attributes.lpSecurityDescriptor = descriptor.get();
    attributes.bInheritHandle = FALSE;
    // The loop makes the next instance while a client is on the current one: two at
    // most, both ours. The first must be the name's first (else another process holds
    // it); no user may add one (the descriptor withholds FILE_CREATE_PIPE_INSTANCE).
    const DWORD first_flag = first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0;
    // PIPE_REJECT_REMOTE_CLIENTS keeps connections to local processes.
    HANDLE pipe = CreateNamedPipeW(ipc::kPipeNameW, PIPE_ACCESS_DUPLEX | first_flag | FILE_FLAG_OVERLAPPED,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   kPipeInstances, kPipeBufferBytes, kPipeBufferBytes, 0,
                                   descriptor ? &attributes : nullptr);
    // The error is saved before the descriptor is freed, since freeing memory may change the
    // thread's last error.
    const DWORD create_error = GetLastError();
    descriptor.reset();
    if (pipe == INVALID_HANDLE_VALUE) {
      *error = create_error;
      return nullptr;
    }
    return std::make_unique<WinPipeInstance>(pipe, request_timeout_ms_);
  }

  // This static_cast relies on every instance having come from Create above.
  bool WaitForClient(PipeInstance& instance) override {
    return static_cast<WinPipeInstance&>(instance).WaitForClient();
  }

  void Sleep(std::uint32_t ms) override { ::Sleep(ms); }

 private:
  std::uint32_t request_timeout_ms_;
};

void LogReject(const std::string& reason) { TunnelLog("IPC reject: " + reason); }


}  // namespace

CallerIdentity ReadCallerIdentity(HANDLE process) {
  CallerIdentity identity;
  HANDLE raw = nullptr;
  // If the token cannot be opened, the default identity comes back: empty user, neither
  // administrator nor system.
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return identity;
  os::win::UniqueHandle token(raw);
  // The first GetTokenInformation call only learns the size. An empty vector means either call
  // failed.
  auto read = [&](TOKEN_INFORMATION_CLASS kind) {
    DWORD size = 0;
    GetTokenInformation(token.get(), kind, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) buffer.clear();
    return buffer;
  };
  const std::vector<unsigned char> user = read(TokenUser);
  if (!user.empty()) {
    PSID sid = reinterpret_cast<const TOKEN_USER*>(user.data())->User.Sid;
    LPWSTR text = nullptr;
    if (ConvertSidToStringSidW(sid, &text)) {
      os::win::LocalMemory owned(text);
      identity.user = os::win::WideToUtf8(text, wcslen(text));
    }
    // The system flag comes from the user SID itself, not from a group.
    identity.system = IsWellKnownSid(sid, WinLocalSystemSid) != FALSE;
  }
  const std::vector<unsigned char> groups = read(TokenGroups);
  if (!groups.empty()) {
    const TOKEN_GROUPS* list = reinterpret_cast<const TOKEN_GROUPS*>(groups.data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
      // The group must be enabled as well as present, so a token holding Administrators only for
      // deny checks does not count.
      if (IsWellKnownSid(list->Groups[i].Sid, WinBuiltinAdministratorsSid) &&
          (list->Groups[i].Attributes & SE_GROUP_ENABLED) != 0) {
        identity.administrator = true;
      }
    }
  }
  return identity;
}

// A null module handle names the service's own executable. On failure the directory is empty, and
// CallerRejection then refuses with "install directory unknown".
std::wstring GetInstallDirectory() {
  const std::wstring path = ReadModulePath([](wchar_t* buffer, std::uint32_t size) {
    return static_cast<std::uint32_t>(GetModuleFileNameW(nullptr, buffer, size));
  });
  return DirectoryOf(path);
}

// The steps go from pipe to client process id, to process handle, to image path, to the directory
// check; each failure is logged and refuses the client.
bool VerifyCaller(HANDLE pipe, os::win::UniqueHandle* client) {
  ULONG pid = 0;
  if (!GetNamedPipeClientProcessId(pipe, &pid) || pid == 0) {
    LogReject("caller pid unavailable");
    return false;
  }
  // Limited query rights are enough for QueryFullProcessImageNameW.
  os::win::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) {
    LogReject("OpenProcess failed for pid " + std::to_string(pid));
    return false;
  }
  // Only ERROR_INSUFFICIENT_BUFFER maps to -1, so only a too-short buffer is retried; any other
  // error ends with an empty path.
  const std::wstring caller = QueryGrowingPath([&](wchar_t* buffer, std::uint32_t size) -> long {
    DWORD length = size;
    if (QueryFullProcessImageNameW(process.get(), 0, buffer, &length)) return static_cast<long>(length);
    return GetLastError() == ERROR_INSUFFICIENT_BUFFER ? -1 : -2;
  });
  *client = std::move(process);
  if (caller.empty()) {
    LogReject("caller image path unavailable");
    return false;
  }
  // The install directory is read again on every verification.
  const std::string reason = CallerRejection(GetInstallDirectory(), caller);
  if (!reason.empty()) {
    LogReject(reason);
    return false;
  }
  return true;
}

// ServeClient disconnects and closes the instance itself. The manager is passed as a function, so
// the engine is reached only after verification.
void ServeConnection(HANDLE pipe) {
  WinPipeInstance instance(pipe);
  ServeClient(instance, &ConnectionManager::Instance, ProcessSessionOwner());
}

// ServeConnected leaves the client connected; the loop disconnects it only once the next instance
// holds the name.
void RunPipeServer(const std::atomic<bool>* stop, std::uint32_t request_timeout_ms) {
  WinPipeListener listener(request_timeout_ms);
  RunServerLoop(stop, listener, [](PipeInstance& instance) {
    ServeConnected(instance, &ConnectionManager::Instance, ProcessSessionOwner());
  });
}

void WakePipeServer() {
  WakeServer(
      [] {
        // OPEN_EXISTING with no sharing connects to a listening instance, which makes the server's
        // wait for a client return.
        HANDLE pipe = CreateFileW(ipc::kPipeNameW, ipc::kPipeClientAccess, 0, nullptr, OPEN_EXISTING,
                                  ipc::kPipeClientQualityOfService, nullptr);
        if (pipe == INVALID_HANDLE_VALUE) return static_cast<std::uint32_t>(GetLastError());
        // The handle is closed at once, so the served exchange ends without a command being read.
        CloseHandle(pipe);
        return std::uint32_t{0};
      },
      [](std::uint32_t ms) { ::Sleep(ms); });
}

}  // namespace varnel::service
