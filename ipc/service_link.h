#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ipc/byte_stream.h"

namespace varnel::ipc {

// Win32 values the client speaks in.
constexpr std::uint32_t kServiceQueryStatus = 0x0004;
constexpr std::uint32_t kServiceStart = 0x0010;
constexpr std::uint32_t kServiceStop = 0x0020;
constexpr std::uint32_t kServiceStopped = 1;
constexpr std::uint32_t kServiceStartPending = 2;
constexpr std::uint32_t kServiceStopPending = 3;
constexpr std::uint32_t kServiceRunning = 4;
constexpr std::uint32_t kErrorServiceAlreadyRunning = 1056;

// An opened service; closed on destruction.
class ServiceHandle {
 public:
  virtual ~ServiceHandle() = default;
  // The current state (kServiceRunning, ...); false when the query failed.
  virtual bool QueryState(std::uint32_t* state) = 0;
  // 0 when the start was accepted, else the system error code.
  virtual std::uint32_t Start() = 0;
  // Sends the stop control; the outcome is not reported.
  virtual void SendStop() = 0;
};

// A connection to the local service control manager; closed on destruction.
class ServiceManagerHandle {
 public:
  virtual ~ServiceManagerHandle() = default;
  // Null when the service cannot be opened with `access`.
  virtual std::unique_ptr<ServiceHandle> OpenServiceHandle(const std::string& name, std::uint32_t access) = 0;
};

// The client's end of one pipe connection; closed on destruction.
class PipeClientStream : public ByteStream {
 public:
  virtual void SetByteReadMode() = 0;
  // The process that serves this end of the pipe; 0 when it cannot be told.
  virtual std::uint32_t ServerProcessId() = 0;
  // When that process started (an id with its start names one process: ids are
  // reused); nothing when it cannot be told.
  virtual std::optional<std::uint64_t> ServerProcessStart() = 0;
  // The system error code of the last failed call.
  virtual std::uint32_t LastError() const = 0;
};

// What the service client needs of the machine: the service control manager, the
// pipe and a clock to wait on.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  // Null when the manager cannot be opened with connect access.
  virtual std::unique_ptr<ServiceManagerHandle> OpenManager() = 0;
  // Waits for a free instance of the pipe; 0 or the system error code.
  virtual std::uint32_t WaitForPipe(std::uint32_t timeout_ms) = 0;
  // Null with the system error code when the pipe cannot be opened. The server learns
  // who we are but may not act as us.
  virtual std::unique_ptr<PipeClientStream> OpenPipe(std::uint32_t* error) = 0;
  // The service's process id: nothing when the service is not installed, 0 when it is
  // installed but runs no process.
  virtual std::optional<std::uint32_t> ServiceProcessId() = 0;
  // Sleep(0) gives up the rest of the time slice.
  virtual void Sleep(std::uint32_t ms) = 0;
  // A monotonic clock in milliseconds.
  virtual std::uint64_t NowMs() = 0;
};

// The machine's own link: the Windows service control manager and pipe, or on other
// systems a machine without the service.
ServiceLink& SystemServiceLink();

}  // namespace varnel::ipc
