#pragma once
#include <windows.h>

#include <cstdint>

#include "engine/os/win/unique_handle.h"
#include "service/pipe_instance.h"

namespace varnel::service {

// One server-side instance of the service's pipe; owns the handle. With a handle made
// for overlapped I/O, the request must arrive within `request_timeout_ms` of the
// client's connection: a caller that stalls is dropped instead of holding the only
// instance, and with it the service's stop, for ever.
class WinPipeInstance : public PipeInstance {
 public:
  static constexpr std::uint32_t kRequestTimeoutMs = 10000;

  explicit WinPipeInstance(HANDLE pipe, std::uint32_t request_timeout_ms = kRequestTimeoutMs);

  // Blocks until a client connects; true when one is connected.
  bool WaitForClient();

  bool ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) override;
  bool WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) override;
  bool VerifyCaller() override;
  CallerIdentity Caller() override;
  void Flush() override;
  void DisconnectAndClose() override;

  HANDLE handle() const { return pipe_.get(); }

 private:
  // Waits for an overlapped call started on `overlapped` until `deadline` (a tick
  // count; 0 waits for ever); false when it failed or the time ran out (then cancelled).
  bool Complete(OVERLAPPED* overlapped, BOOL started, std::uint64_t deadline, DWORD* transferred);

  os::win::UniqueHandle pipe_;
  os::win::UniqueHandle event_;
  std::uint32_t request_timeout_ms_;
  std::uint64_t request_deadline_ = 0;
  bool timed_out_ = false;
  os::win::UniqueHandle client_process_;  // kept from the caller check
};

}  // namespace varnel::service
