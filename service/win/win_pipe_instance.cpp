/*
 * Wraps one overlapped server end of the pipe behind PipeInstance. Every read and write starts an
 * overlapped call on the instance's one manual-reset event and finishes through Complete, which is
 * the only place the request deadline is applied. The deadline is set at construction and set
 * again after WaitForClient, and a timed-out read leaves the instance refusing all later reads.
 * VerifyCaller keeps the client's process handle, which Caller then reads.
 */
#include "service/win/win_pipe_instance.h"

#include <string>

#include "engine/support/tunnel_log.h"
#include "service/win/pipe_server_win.h"

namespace varnel::service {

WinPipeInstance::WinPipeInstance(HANDLE pipe, std::uint32_t request_timeout_ms)
    : pipe_(pipe), event_(CreateEventW(nullptr, TRUE, FALSE, nullptr)), request_timeout_ms_(request_timeout_ms) {
  // Served without waiting for a connection (ServeConnection): the clock starts now.
  request_deadline_ = GetTickCount64() + request_timeout_ms_;
}

bool WinPipeInstance::Complete(OVERLAPPED* overlapped, BOOL started, std::uint64_t deadline, DWORD* transferred) {
  *transferred = 0;
  if (!started && GetLastError() != ERROR_IO_PENDING) return false;
  if (!started && deadline != 0) {
    const std::uint64_t now = GetTickCount64();
    // Example: with a deadline of 10000 ticks checked at 9400, the wait is 600 ms. At or past the
    // deadline the wait is 0, a single poll, so a late read is cancelled rather than waited on.
    const DWORD wait = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    if (WaitForSingleObject(overlapped->hEvent, wait) != WAIT_OBJECT_0) {
      // Cancelling does not by itself end the call. The blocking result query that follows is what
      // keeps the stack-held OVERLAPPED and the caller's buffer in use until the kernel has let go
      // of them.
      CancelIoEx(pipe_.get(), overlapped);
      GetOverlappedResult(pipe_.get(), overlapped, transferred, TRUE);  // the buffer is ours again
      timed_out_ = true;
      return false;
    }
  }
  return GetOverlappedResult(pipe_.get(), overlapped, transferred, TRUE) != FALSE;
}

bool WinPipeInstance::WaitForClient() {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event_.get();
  const BOOL connected = ConnectNamedPipe(pipe_.get(), &overlapped);
  DWORD unused = 0;
  // ERROR_PIPE_CONNECTED means the client connected before this call, and that counts as success.
  // Only a pending connect is waited on, with no deadline.
  const bool ok = connected || GetLastError() == ERROR_PIPE_CONNECTED ||
                  (GetLastError() == ERROR_IO_PENDING && Complete(&overlapped, FALSE, 0, &unused));
  // Restarting the clock here means idle time spent waiting for a client does not count against
  // the caller. It is reset even when the connect failed.
  request_deadline_ = GetTickCount64() + request_timeout_ms_;
  return ok;
}

bool WinPipeInstance::ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) {
  *got = 0;
  if (timed_out_) return false;
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event_.get();
  DWORD read = 0;
  const BOOL started = ReadFile(pipe_.get(), buffer, count, nullptr, &overlapped);
  const bool ok = Complete(&overlapped, started, request_deadline_, &read);
  if (timed_out_) {
    TunnelLog("IPC request timed out after " + std::to_string(request_timeout_ms_) + " ms; caller dropped");
  }
  *got = read;
  return ok;
}

bool WinPipeInstance::WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) {
  OVERLAPPED overlapped = {};
  overlapped.hEvent = event_.get();
  DWORD accepted = 0;
  const BOOL started = WriteFile(pipe_.get(), buffer, count, nullptr, &overlapped);
  // Replies fit the pipe's buffer: a write does not wait for the client.
  const bool ok = Complete(&overlapped, started, 0, &accepted);
  *written = accepted;
  return ok;
}

bool WinPipeInstance::VerifyCaller() { return service::VerifyCaller(pipe_.get(), &client_process_); }

CallerIdentity WinPipeInstance::Caller() {
  // Without a successful caller check there is no process handle, and a default identity is
  // returned.
  return client_process_.valid() ? ReadCallerIdentity(client_process_.get()) : CallerIdentity{};
}

void WinPipeInstance::Flush() { FlushFileBuffers(pipe_.get()); }

void WinPipeInstance::DisconnectAndClose() {
  if (!pipe_.valid()) return;
  DisconnectNamedPipe(pipe_.get());
  pipe_.reset();
}

}  // namespace varnel::service
