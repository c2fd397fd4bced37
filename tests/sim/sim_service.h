#pragma once
// The tunnel service as the service control manager and the pipe show it to a client.
// Each pipe connection hands its request to the real server code (ServeClient) over
// memory, so client and server meet exactly as over a real pipe, without threads.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/clock.h"
#include "engine/connection_manager.h"
#include "ipc/service_link.h"
#include "service/caller_identity.h"
#include "service/session_owner.h"

namespace varnel::sim {

class SimService : public ipc::ServiceLink {
 public:
  explicit SimService(ConnectionManager* engine) : engine_(engine) {}
  // The client's sleeps (its polls for the service) pass on `clock`; without one they
  // are only counted.
  void UseClock(os::Clock* clock) {
    std::lock_guard<std::mutex> lock(mutex_);
    clock_ = clock;
  }

  // --- what the machine looks like (set before the client runs) ---
  bool manager_opens = true;           // OpenSCManagerW succeeds
  bool installed = true;
  std::uint32_t denied_access = 0;     // access bits OpenServiceW refuses
  std::uint32_t state = ipc::kServiceStopped;
  std::uint32_t start_error = 0;       // StartServiceW's error, 0 for success
  int start_pending_queries = 0;       // queries that still say START_PENDING
  bool ignores_stop = false;
  bool pipe_serves = true;             // the running service's server loop is alive
  std::uint32_t pipe_wait_error = 0;   // forced WaitNamedPipeW error (121: time-out)
  int missing_pipe_waits = 0;          // waits that find no instance at all (error 2)
  std::uint32_t pipe_open_error = 0;   // forced CreateFileW error (231: busy)
  int busy_opens = 0;                  // opens that lose the instance to another client
  bool caller_refused = false;         // the server's caller check fails
  // Who the client's process runs as, as the server reads it from its token.
  service::CallerIdentity caller{"S-1-5-21-1111-2222-3333-1001", false, false};
  bool rogue_pipe = false;             // another process holds the pipe name and answers "OK"
  bool rogue_takes_service_pid = false;  // that process got the dead service's id
  std::optional<std::string> reply;    // replaces the server's reply frame text
  std::size_t chunk = static_cast<std::size_t>(-1);  // bytes per read and write call

  // Changes the machine while clients may be talking to it.
  void Configure(const std::function<void(SimService&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    change(*this);
  }

  // --- what the client did ---
  struct Counters {
    int manager_opens = 0;
    int starts = 0;
    int stops = 0;
    int queries = 0;
    int connections = 0;
    int pid_queries = 0;  // the service's process id asked of the manager
    std::vector<std::uint32_t> pipe_waits;
    std::vector<std::uint32_t> opened_access;
    std::uint32_t slept_ms = 0;
    int yields = 0;
  };
  Counters counters() const;
  // Exchanges that found the server already busy: the client must serialise them.
  std::atomic<int> overlapping_exchanges{0};
  // Bytes the rogue pipe server was sent.
  std::string rogue_received() const;

  static constexpr std::uint32_t kServicePid = 4242;
  static constexpr std::uint32_t kRoguePid = 6666;
  static constexpr std::uint64_t kRogueStart = 77;

  // ipc::ServiceLink
  std::unique_ptr<ipc::ServiceManagerHandle> OpenManager() override;
  std::uint32_t WaitForPipe(std::uint32_t timeout_ms) override;
  std::unique_ptr<ipc::PipeClientStream> OpenPipe(std::uint32_t* error) override;
  std::optional<std::uint32_t> ServiceProcessId() override;
  // The pipe server's side, for the client ends this hands out.
  std::uint32_t RoguePid() const;
  std::uint64_t ServiceRunStart() const;
  void Sleep(std::uint32_t ms) override;
  // Virtual: only Sleep moves it.
  std::uint64_t NowMs() override;

  // Used by the handles it gives out.
  std::unique_ptr<ipc::ServiceHandle> OpenServiceHandle(const std::string& name, std::uint32_t access);
  bool QueryState(std::uint32_t* out);
  std::uint32_t RequestStart();
  void StopService();
  // Runs the server on one request; returns the reply bytes (empty for a dropped
  // connection).
  std::string Serve(const std::string& request);
  void RecordRogueRequest(const std::string& request);

 private:
  bool Listening() const { return state == ipc::kServiceRunning && pipe_serves; }

  ConnectionManager* engine_;
  os::Clock* clock_ = nullptr;
  std::uint64_t run_start_ = 1000;  // the running service process's start
  mutable std::mutex mutex_;
  Counters counters_;
  std::string rogue_received_;
  std::atomic<bool> serving_{false};
  service::SessionOwner owner_;
};

}  // namespace varnel::sim
