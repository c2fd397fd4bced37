#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "engine/os/win/unique_handle.h"
#include "service/caller_identity.h"

namespace varnel::service {

// The server loop on "\\.\pipe\VarnelTunnel"; returns when `*stop` is set. A
// connected caller whose request has not arrived within `request_timeout_ms` is dropped.
void RunPipeServer(const std::atomic<bool>* stop, std::uint32_t request_timeout_ms = 10000);
// Serves one connected client; always disconnects and closes `pipe`.
void ServeConnection(HANDLE pipe);
// True when the client's executable lies directly in the service's directory; then
// `process` holds the client's process, for reading who runs it.
bool VerifyCaller(HANDLE pipe, os::win::UniqueHandle* process);
// The process token's user and whether it is the system or an elevated administrator
// (the Administrators group enabled: a filtered token has it for deny only).
CallerIdentity ReadCallerIdentity(HANDLE process);
// Directory of the running executable, without a trailing separator; empty when unknown.
std::wstring GetInstallDirectory();
// Releases a loop blocked waiting for a client (returns within about a second).
void WakePipeServer();

}  // namespace varnel::service
