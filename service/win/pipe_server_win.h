#pragma once
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace varnel::service {

// The server loop on "\\.\pipe\VarnelTunnel"; returns when `*stop` is set. A
// connected caller whose request has not arrived within `request_timeout_ms` is dropped.
void RunPipeServer(const std::atomic<bool>* stop, std::uint32_t request_timeout_ms = 10000);
// Serves one connected client; always disconnects and closes `pipe`.
void ServeConnection(HANDLE pipe);
// True when the client's executable lies directly in the service's directory.
bool VerifyCaller(HANDLE pipe);
// Directory of the running executable, without a trailing separator; empty when unknown.
std::wstring GetInstallDirectory();
// Releases a loop blocked waiting for a client (returns within about a second).
void WakePipeServer();

}  // namespace varnel::service
