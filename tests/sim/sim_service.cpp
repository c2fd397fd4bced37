/*
 * Simulates the service control manager and the service's named pipe for the IPC client.
 * SimManagerHandle and SimServiceHandle only forward to SimService, and OpenPipe hands out a
 * SimPipeClient. That client buffers what the client writes; on its first read it either runs the
 * real server code on that request through Serve or returns a canned "OK" reply from a rogue
 * holder of the pipe name. Every entry point takes mutex_ and adds to counters_. A start moves the
 * state from stopped to start-pending, and after start_pending_queries more polls the next poll
 * reports running.
 */
#include "tests/sim/sim_service.h"

#include <algorithm>
#include <cstring>

#include "ipc/command.h"
#include "service/pipe_server.h"
#include "tests/ipc/memory_stream.h"

namespace varnel::sim {
namespace {

// Win32 error codes: ERROR_FILE_NOT_FOUND, and ERROR_BROKEN_PIPE, which is what a read past the
// end of the reply returns.
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorBrokenPipe = 109;

// Holds a raw pointer, so the SimService must outlive every handle it gave out.
class SimServiceHandle : public ipc::ServiceHandle {
 public:
  explicit SimServiceHandle(SimService* service) : service_(service) {}
  bool QueryState(std::uint32_t* state) override { return service_->QueryState(state); }
  std::uint32_t Start() override { return service_->RequestStart(); }
  void SendStop() override { service_->StopService(); }

 private:
  SimService* service_;
};

class SimManagerHandle : public ipc::ServiceManagerHandle {
 public:
  explicit SimManagerHandle(SimService* service) : service_(service) {}
  std::unique_ptr<ipc::ServiceHandle> OpenServiceHandle(const std::string& name, std::uint32_t access) override {
    return service_->OpenServiceHandle(name, access);
  }

 private:
  SimService* service_;
};

// The client's end: requests go into a buffer; the first read has the server answer.
class SimPipeClient : public ipc::PipeClientStream {
 public:
  // A chunk of static_cast<size_t>(-1), the SimService default, puts no cap on bytes per call.
  SimPipeClient(SimService* service, std::size_t chunk, bool rogue)
      : service_(service), chunk_(chunk), rogue_(rogue) {}
  // The rogue end reports everything it was sent when the client drops it, so a test can read back
  // what reached the wrong server.
  ~SimPipeClient() override {
    if (rogue_) service_->RecordRogueRequest(request_);
  }
  // The reply is built once, from whatever request_ holds at the first read, so the whole request
  // must be written before reading; writes after that are never served.
  bool ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) override {
    if (!served_) {
      reply_ = rogue_ ? test::Reply("OK running=1 tunnel=1 up=1 down=1") : service_->Serve(request_);
      served_ = true;
    }
    // Once the reply is used up, and at once for an empty reply (a dropped connection), reads fail
    // with the broken-pipe error, as they do when a server closes its end.
    if (consumed_ == reply_.size()) {
      last_error_ = kErrorBrokenPipe;
      *got = 0;
      return false;
    }
    // Example: count 4096, chunk 3, 10 bytes left gives n = 3, so the reader must loop.
    const std::size_t n = std::min<std::size_t>({count, chunk_, reply_.size() - consumed_});
    std::memcpy(buffer, reply_.data() + consumed_, n);
    consumed_ += n;
    *got = static_cast<std::uint32_t>(n);
    return true;
  }
  bool WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    // Accepts at most chunk bytes per call, so the caller must keep writing until written covers
    // its buffer.
    const std::size_t n = std::min<std::size_t>(count, chunk_);
    request_.append(static_cast<const char*>(buffer), n);
    *written = static_cast<std::uint32_t>(n);
    return true;
  }
  void SetByteReadMode() override {}
  std::uint32_t ServerProcessId() override {
    // With rogue_takes_service_pid the rogue shows kServicePid, so the process id alone cannot
    // tell it apart. Its start time kRogueStart never equals run_start_, which begins at 1000 and
    // only grows.
    if (rogue_) return service_->RoguePid();
    return SimService::kServicePid;
  }
  std::optional<std::uint64_t> ServerProcessStart() override {
    return rogue_ ? SimService::kRogueStart : service_->ServiceRunStart();
  }
  std::uint32_t LastError() const override { return last_error_; }

 private:
  SimService* service_;
  std::size_t chunk_;
  bool rogue_;
  std::string request_;
  std::string reply_;
  bool served_ = false;
  std::size_t consumed_ = 0;
  std::uint32_t last_error_ = 0;
};

}  // namespace

SimService::Counters SimService::counters() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_;
}

// Counted even when the open is refused.
std::unique_ptr<ipc::ServiceManagerHandle> SimService::OpenManager() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.manager_opens;
  if (!manager_opens) return nullptr;
  return std::make_unique<SimManagerHandle>(this);
}

// The requested access is recorded before any check. The open is refused when the service is not
// installed, when the name differs from ipc::kServiceName, or when any requested bit is in
// denied_access.
std::unique_ptr<ipc::ServiceHandle> SimService::OpenServiceHandle(const std::string& name, std::uint32_t access) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.opened_access.push_back(access);
  if (!installed || name != ipc::kServiceName || (access & denied_access) != 0) return nullptr;
  return std::make_unique<SimServiceHandle>(this);
}

// While the state is start-pending, each query uses up one of start_pending_queries, and the first
// query after they run out reports running. Example: with 2, the polls read pending, pending,
// running.
bool SimService::QueryState(std::uint32_t* out) {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.queries;
  if (state == ipc::kServiceStartPending) {
    if (start_pending_queries > 0) {
      --start_pending_queries;
    } else {
      state = ipc::kServiceRunning;
    }
  }
  *out = state;
  return true;
}

// start_error wins over every other check, and installed is not consulted. A start of a running
// service reports already-running and leaves the state as it is.
std::uint32_t SimService::RequestStart() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.starts;
  if (start_error != 0) return start_error;
  if (state == ipc::kServiceRunning) return ipc::kErrorServiceAlreadyRunning;
  state = ipc::kServiceStartPending;
  pipe_serves = true;  // a fresh process has a fresh server loop
  // Bumping the start time lets a client that compares process start times tell a restarted
  // service from the old one, even though the id is the same.
  ++run_start_;        // a new process: same id here, a later start
  return 0;
}

// Stops take effect at once, with no stop-pending step, unless ignores_stop is set.
void SimService::StopService() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.stops;
  if (!ignores_stop) state = ipc::kServiceStopped;
}

// The checks run in a fixed order: a forced error first, then the countdown of waits that find
// nothing, then a live server or a rogue. timeout_ms is only recorded.
std::uint32_t SimService::WaitForPipe(std::uint32_t timeout_ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_.pipe_waits.push_back(timeout_ms);
  if (pipe_wait_error != 0) return pipe_wait_error;
  if (missing_pipe_waits > 0) {
    --missing_pipe_waits;
    return kErrorFileNotFound;
  }
  return Listening() || rogue_pipe ? 0 : kErrorFileNotFound;
}

// The busy countdown comes first. A rogue pipe answers next, even when the service is stopped or
// pipe_open_error is set. connections counts only opens that reach the real service.
std::unique_ptr<ipc::PipeClientStream> SimService::OpenPipe(std::uint32_t* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_opens > 0) {
    --busy_opens;
    *error = 231;
    return nullptr;
  }
  if (rogue_pipe) return std::make_unique<SimPipeClient>(this, chunk, /*rogue=*/true);
  if (pipe_open_error != 0 || !Listening()) {
    *error = pipe_open_error != 0 ? pipe_open_error : kErrorFileNotFound;
    return nullptr;
  }
  ++counters_.connections;
  return std::make_unique<SimPipeClient>(this, chunk, /*rogue=*/false);
}

std::uint32_t SimService::RoguePid() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rogue_takes_service_pid ? kServicePid : kRoguePid;
}

std::uint64_t SimService::ServiceRunStart() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return run_start_;
}

// nullopt when the service is not installed, 0 while it is stopped, and kServicePid otherwise,
// start-pending included.
std::optional<std::uint32_t> SimService::ServiceProcessId() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++counters_.pid_queries;
  if (!installed) return std::nullopt;
  return state == ipc::kServiceStopped ? 0u : kServicePid;
}

void SimService::RecordRogueRequest(const std::string& request) {
  std::lock_guard<std::mutex> lock(mutex_);
  rogue_received_ += request;
}

std::string SimService::rogue_received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return rogue_received_;
}

// The clock is read under the lock but slept on outside it, so Configure, Serve and the handles
// are not held up during a real sleep. A zero-length sleep is only counted as a yield.
void SimService::Sleep(std::uint32_t ms) {
  os::Clock* clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    counters_.slept_ms += ms;
    if (ms == 0) ++counters_.yields;
    clock = clock_;
  }
  if (clock != nullptr && ms != 0) clock->SleepMs(ms);
}

// Virtual time is the running sum of requested sleeps and does not depend on clock_.
std::uint64_t SimService::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  return counters_.slept_ms;
}

// The settings are copied under the lock, and the server then runs without mutex_ held. serving_
// detects a second Serve that starts before the first ends and counts it in overlapping_exchanges.
std::string SimService::Serve(const std::string& request) {
  bool refused;
  std::optional<std::string> scripted;
  std::size_t bytes_per_call;
  service::CallerIdentity who;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    refused = caller_refused;
    scripted = reply;
    bytes_per_call = chunk;
    who = caller;
  }
  if (serving_.exchange(true)) overlapping_exchanges.fetch_add(1);
  std::string out;
  // A scripted reply is used only when the caller passes the check; a refused caller always goes
  // through ServeClient with the refusal set on the memory pipe.
  if (scripted && !refused) {
    out = test::Reply(*scripted);
  } else {
    test::MemoryPipeInstance pipe(request, !refused);
    // The server's reads and writes are cut to the same chunk size as the client's, so both sides
    // see the same partial transfers.
    pipe.max_chunk = bytes_per_call;
    pipe.accept_chunk = bytes_per_call;
    pipe.caller = who;
    service::ServeClient(pipe, *engine_, owner_);
    out = pipe.output;
  }
  serving_.store(false);
  return out;
}

}  // namespace varnel::sim
