#include "plugin/core/vpn_ipc_client.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "engine/support/tunnel_log.h"
#include "ipc/framing.h"
#include "ipc/start_payload.h"

namespace varnel::ipc {
namespace {

constexpr char kNotInstalled[] = "Varnel tunnel service is not installed. Reinstall Varnel.";
constexpr char kNoManager[] = "Cannot open Service Control Manager.";
constexpr char kCannotOpen[] = "Cannot open Varnel tunnel service.";
constexpr char kStartFailed[] = "Failed to start Varnel tunnel service.";
constexpr char kStartTimeout[] = "Varnel tunnel service did not start in time.";
constexpr char kNotResponding[] = "Varnel tunnel service is not responding.";
constexpr char kTransportFailed[] = "Tunnel service IPC failed.";

constexpr std::uint32_t kStartPipeWaitMs = 5000;
constexpr std::uint32_t kPipeWaitMs = 2500;
constexpr int kStartPolls = 40;
constexpr int kStopPolls = 20;
constexpr std::uint32_t kPollIntervalMs = 250;
constexpr int kYieldRetries = 20;
constexpr std::uint32_t kGapWindowMs = 250;
constexpr std::uint32_t kErrorFileNotFound = 2;
constexpr std::uint32_t kErrorSemTimeout = 121;
constexpr std::uint32_t kErrorPipeBusy = 231;

std::atomic<ServiceLink*> g_link{nullptr};
std::mutex g_request_mutex;

ServiceLink& Link() {
  ServiceLink* link = g_link.load();
  return link != nullptr ? *link : SystemServiceLink();
}

void SetError(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
}

bool BeginsWith(const std::string& text, const char* prefix, std::size_t length) {
  return text.size() >= length && text.compare(0, length, prefix) == 0;
}

// Opens the service's pipe, waiting up to `budget_ms` for a free instance. Two races
// are asked again: the server closes each instance after its reply and only then
// creates the next, so a client arriving in that gap finds no pipe at all; and another
// process may take the instance between our wait and our open (ERROR_PIPE_BUSY). A busy
// instance is waited for while the budget lasts. A missing pipe is asked again only
// within kGapWindowMs of first finding it missing: longer than any gap between two
// instances, and short enough that a service whose pipe is gone fails fast. A time-out
// ends it at once. The first retries only yield the processor.
std::unique_ptr<PipeClientStream> OpenServicePipe(ServiceLink& link, std::uint32_t budget_ms,
                                                  const std::string& word, std::string* error) {
  const std::uint64_t deadline = link.NowMs() + budget_ms;
  std::uint64_t gap_deadline = 0;  // 0: no missing pipe seen since the last other outcome
  for (int attempt = 0;; ++attempt) {
    const std::uint64_t now = link.NowMs();
    const bool time_left = now + 1 < deadline;
    const auto gap_time_left = [&] {
      if (gap_deadline == 0) gap_deadline = std::min(now + kGapWindowMs, deadline);
      return now + 1 < gap_deadline;
    };
    const auto remaining = static_cast<std::uint32_t>(deadline > now ? deadline - now : 1);
    const std::uint32_t wait_error = link.WaitForPipe(remaining);
    if (wait_error == 0) {
      std::uint32_t open_error = 0;
      std::unique_ptr<PipeClientStream> pipe = link.OpenPipe(&open_error);
      if (pipe) return pipe;
      const bool again = open_error == kErrorPipeBusy ? time_left
                         : open_error == kErrorFileNotFound ? gap_time_left()
                                                             : false;
      if (!again) {
        TunnelLog("IPC client " + word + " CreateFile failed: " + std::to_string(open_error));
        SetError(error, "Cannot connect to Varnel tunnel service (error " + std::to_string(open_error) + ").");
        return nullptr;
      }
      if (open_error == kErrorPipeBusy) gap_deadline = 0;
    } else if (wait_error == kErrorSemTimeout || !gap_time_left()) {
      TunnelLog("IPC client " + word + " WaitNamedPipe failed: " + std::to_string(wait_error));
      SetError(error, kNotResponding);
      return nullptr;
    }
    link.Sleep(attempt < kYieldRetries ? 0 : 1);
  }
}

// A pipe is the service's only when the service's own process serves it. Any local
// program may create the name while the service is stopped or between two instances,
// and must not receive a request (a start carries the user's credentials) nor answer one.
// The service process the manager last named, with its start: the same id and start
// name the same process, so the manager is asked again only when either changes (the
// service restarted, or another process serves the name).
struct KnownService {
  std::mutex mutex;
  std::uint32_t pid = 0;
  std::uint64_t start = 0;
};
KnownService& Known() {
  static KnownService* const known = new KnownService();
  return *known;
}

bool ServedByTheService(ServiceLink& link, PipeClientStream& pipe, const std::string& word) {
  const std::uint32_t server_pid = pipe.ServerProcessId();
  const std::optional<std::uint64_t> server_start = pipe.ServerProcessStart();
  KnownService& known = Known();
  {
    std::lock_guard<std::mutex> lock(known.mutex);
    if (server_pid != 0 && server_start && server_pid == known.pid && *server_start == known.start) return true;
  }
  const std::optional<std::uint32_t> service_pid = link.ServiceProcessId();
  if (!service_pid) return true;  // console mode: no service is installed to compare with
  std::lock_guard<std::mutex> lock(known.mutex);
  if (*service_pid != 0 && server_pid == *service_pid) {
    known.pid = server_start ? server_pid : 0;
    known.start = server_start.value_or(0);
    return true;
  }
  known.pid = 0;
  known.start = 0;
  TunnelLog("IPC client " + word + " refused: pipe served by pid " + std::to_string(server_pid) +
            ", not the tunnel service");
  return false;
}

std::unique_ptr<ServiceHandle> OpenTunnelService(ServiceManagerHandle& manager, std::uint32_t access) {
  return manager.OpenServiceHandle(kServiceName, access);
}

// Queries up to `polls` times, `kPollIntervalMs` apart, until the service is in `state`.
void PollForState(ServiceLink& link, ServiceHandle& service, std::uint32_t state, int polls) {
  for (int i = 0; i < polls; ++i) {
    std::uint32_t current = 0;
    if (service.QueryState(&current) && current == state) return;
    link.Sleep(kPollIntervalMs);
  }
}

}  // namespace

void VpnIpcClient::UseLink(ServiceLink* link) {
  g_link.store(link);
  // Another machine: what the last one's manager said does not hold for it.
  std::lock_guard<std::mutex> lock(Known().mutex);
  Known().pid = 0;
  Known().start = 0;
}

bool VpnIpcClient::IsServiceInstalled() {
  auto manager = Link().OpenManager();
  return manager && OpenTunnelService(*manager, kServiceQueryStatus) != nullptr;
}

bool VpnIpcClient::IsServiceRunning() {
  auto manager = Link().OpenManager();
  if (!manager) return false;
  auto service = OpenTunnelService(*manager, kServiceQueryStatus);
  std::uint32_t state = 0;
  return service && service->QueryState(&state) && state == kServiceRunning;
}

bool VpnIpcClient::EnsureServiceRunning(std::string* error) {
  if (!IsServiceInstalled()) {
    SetError(error, kNotInstalled);
    return false;
  }
  if (IsServiceRunning()) return true;
  ServiceLink& link = Link();
  {
    auto manager = link.OpenManager();
    if (!manager) {
      SetError(error, kNoManager);
      return false;
    }
    auto service = OpenTunnelService(*manager, kServiceStart | kServiceQueryStatus);
    if (!service) {
      SetError(error, kCannotOpen);
      return false;
    }
    const std::uint32_t start_error = service->Start();
    if (start_error != 0 && start_error != kErrorServiceAlreadyRunning) {
      SetError(error, kStartFailed);
      return false;
    }
    PollForState(link, *service, kServiceRunning, kStartPolls);
  }
  if (IsServiceRunning()) return true;
  SetError(error, kStartTimeout);
  return false;
}

bool VpnIpcClient::SendRequest(Command command, const std::string& payload, std::string* reply,
                               std::string* error) {
  std::lock_guard<std::mutex> lock(g_request_mutex);
  ServiceLink& link = Link();
  const std::string word = CommandWord(static_cast<std::uint32_t>(command));
  if (command == Command::Start) {
    TunnelLog("IPC client start request (payload bytes=" + std::to_string(payload.size()) + ")");
  } else {
    TunnelLog("IPC client " + word + " request");
  }

  std::unique_ptr<PipeClientStream> pipe =
      OpenServicePipe(link, command == Command::Start ? kStartPipeWaitMs : kPipeWaitMs, word, error);
  if (!pipe) return false;
  if (!ServedByTheService(link, *pipe, word)) {
    SetError(error, kTransportFailed);
    return false;
  }
  pipe->SetByteReadMode();
  std::string response;
  const bool exchanged = WriteRequest(*pipe, static_cast<std::uint32_t>(command), payload) &&
                         ReadFramedMessage(*pipe, &response);
  const std::uint32_t transport_error = pipe->LastError();
  pipe.reset();
  if (!exchanged) {
    TunnelLog("IPC client " + word + " transport failed: " + std::to_string(transport_error));
    SetError(error, kTransportFailed);
    return false;
  }
  if (BeginsWith(response, "ERR:", 4)) {
    const std::string message = response.substr(4);
    TunnelLog("IPC client " + word + " rejected: " + message);
    SetError(error, message);
    return false;
  }
  if (reply != nullptr) *reply = std::move(response);
  TunnelLog("IPC client " + word + " ok");
  return true;
}

bool VpnIpcClient::ParseStatusResponse(const std::string& response, StatusPayload* status,
                                       std::string* error) {
  return ParseStatusText(response, status, error);
}

bool VpnIpcClient::SendExpectingOk(Command command, const std::string& payload, std::string* error) {
  std::string reply;
  return SendRequest(command, payload, &reply, error) && BeginsWith(reply, "OK", 2);
}

bool VpnIpcClient::Ping(std::string* error) { return SendExpectingOk(Command::Ping, std::string(), error); }

bool VpnIpcClient::Stop(std::string* error) { return SendExpectingOk(Command::Stop, std::string(), error); }

bool VpnIpcClient::QueryStatus(StatusPayload* status, std::string* error) {
  std::string reply;
  if (!SendRequest(Command::Status, std::string(), &reply, error)) return false;
  return ParseStatusResponse(reply, status, error);
}

bool VpnIpcClient::Start(const std::string& config, bool proxy_only, std::string* error) {
  return SendExpectingOk(Command::Start, BuildStartPayload(config, proxy_only), error);
}

void VpnIpcClient::RestartDeafService() {
  ServiceLink& link = Link();
  auto manager = link.OpenManager();
  if (!manager) return;
  auto service = OpenTunnelService(*manager, kServiceStop | kServiceStart | kServiceQueryStatus);
  if (!service) return;
  service->SendStop();
  PollForState(link, *service, kServiceStopped, kStopPolls);
  service->Start();
  PollForState(link, *service, kServiceRunning, kStartPolls);
}

bool VpnIpcClient::StartWithEnsure(const std::string& config, bool proxy_only, std::string* error) {
  std::string local_error;
  std::string* reason = error != nullptr ? error : &local_error;
  if (!IsServiceInstalled()) {
    *reason = kNotInstalled;
    TunnelLog("IPC client start blocked: tunnel service not installed");
    return false;
  }
  if (IsServiceRunning()) {
    std::string ping_error;
    if (!Ping(&ping_error)) {
      TunnelLog("IPC client start: service running but pipe dead, restarting: " + ping_error);
      RestartDeafService();
      if (!EnsureServiceRunning(reason)) return false;
    }
  } else {
    TunnelLog("IPC client start: tunnel service stopped, starting service");
    if (!EnsureServiceRunning(reason)) return false;
  }
  if (Start(config, proxy_only, reason)) return true;
  TunnelLog("IPC client start failed, retrying once: " + *reason);
  if (!EnsureServiceRunning(reason)) return false;
  return Start(config, proxy_only, reason);
}

}  // namespace varnel::ipc
