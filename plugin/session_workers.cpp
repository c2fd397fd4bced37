// The start, restart, stop and delay workers: each runs on its own detached thread and
// completes its call through the platform thread.
#include "engine/support/tunnel_log.h"
#include "plugin/core/blocked_apps_meta.h"
#include "plugin/core/elevation.h"
#include "plugin/core/vpn_ipc_client.h"
#include "plugin/plugin_state.h"

namespace varnel::plugin {
namespace {

constexpr char kElevationRequired[] =
    "Administrator permission is required to create the VPN tunnel. Approve the UAC prompt when Varnel asks "
    "for elevation.";
constexpr char kStartDefault[] = "Could not start VPN. Ensure the xray folder is next to varnel.exe.";
constexpr char kRestartDefault[] = "Could not restart VPN.";

// Proxy-only sessions set the system proxy, which is the user's: they run here.
SessionPlace PlaceFor(bool proxy_only) {
  if (proxy_only) return SessionPlace::kInProcess;
  return ShouldUseTunnelService() ? SessionPlace::kService : SessionPlace::kInProcess;
}

// Tunnels in this process change the machine's routes and resolvers.
bool LacksElevation(SessionPlace place, bool proxy_only) {
  return place == SessionPlace::kInProcess && !proxy_only && !IsProcessElevated();
}

}  // namespace

void PluginState::CompleteSuccess(const SharedReply& reply) {
  RunOnUIThread([reply] { reply->Success(flutter::EncodableValue(false)); });
}

void PluginState::CompleteError(const SharedReply& reply, const std::string& code, const std::string& message) {
  RunOnUIThread([reply, code, message] { reply->Error(code, message); });
}

std::uint64_t PluginState::BumpGeneration(bool by_stop) {
  const std::uint64_t generation = connect_generation_.fetch_add(1) + 1;
  if (by_stop) {
    std::uint64_t seen = last_stop_generation_.load();
    while (seen < generation && !last_stop_generation_.compare_exchange_weak(seen, generation)) {
    }
  }
  return generation;
}

bool PluginState::LatestBumpWasStop() const { return last_stop_generation_.load() == connect_generation_.load(); }

bool PluginState::StartSession(SessionPlace place, const std::string& config, bool proxy_only,
                               std::string* error) {
  if (place == SessionPlace::kService) return ipc::VpnIpcClient::StartWithEnsure(config, proxy_only, error);
  return Manager().Start(config, proxy_only, error);
}

bool PluginState::StartSessionNotingPort(SessionPlace place, const std::string& config, bool proxy_only,
                                         const char* port_line, std::string* error) {
  const bool started = StartSession(place, config, proxy_only, error);
  if (!started) {
    session_socks_port_.store(0);
  } else if (!proxy_only) {
    // A proxy-only session keeps the port of the last tunnel.
    const std::uint16_t port = ExtractSocksPort(config);
    session_socks_port_.store(port);
    TunnelLog(port_line + std::to_string(port));
  }
  return started;
}

void PluginState::EndFailedStart(const SharedReply& reply, const std::string& message) {
  session_active_.store(false);
  SendDisconnected();
  PublishCachedTunnelState(false, false, false);
  CompleteError(reply, "START_FAILED", message);
}

void PluginState::EndOvertaken(SessionPlace place, const SharedReply& reply, const char* message, bool restart) {
  if (closed_.load()) {
    // A closing plugin ends its own tunnel and leaves the service's up, as a plain close would.
    if (place == SessionPlace::kInProcess) StopSession(place);
  } else if (LatestBumpWasStop()) {
    if (restart) session_socks_port_.store(0);
    StopSession(place);
    session_active_.store(false);
    SendDisconnected();
    PublishCachedTunnelState(false, false, false);
  }
  // Otherwise a later restart owns the session and the state shown: only the answer.
  CompleteError(reply, "ABORTED", message);
}

void PluginState::StopSession(SessionPlace place) {
  if (place == SessionPlace::kService) {
    ipc::VpnIpcClient::Stop(nullptr);
  } else {
    Manager().Stop();
  }
}

void PluginState::StopSessionElsewhere(SessionPlace new_place) {
  const SessionPlace old_place = session_place_.exchange(new_place);
  if (old_place == SessionPlace::kNone || old_place == new_place) return;
  // Its ticks end with it: one more would count the new engine's totals against the
  // old session's and report a negative delta.
  StopStatusTimer();
  StopSession(old_place);
  std::lock_guard<std::mutex> stats(stats_mutex_);
  ClearSessionFigures();
}

void PluginState::StartWorker(const std::string& config, bool proxy_only, const SharedReply& reply,
                              std::uint64_t generation) {
  LogMessage("Starting Xray...");
  const SessionPlace place = PlaceFor(proxy_only);
  if (LacksElevation(place, proxy_only)) {
    CompleteError(reply, "ELEVATION_REQUIRED", kElevationRequired);
    return;
  }
  SendConnecting();
  PublishCachedTunnelState(true, false, true);
  // A session of the other place (a proxy here, a tunnel in the service) ends first.
  StopSessionElsewhere(place);
  std::string error;
  bool started = false;
  bool overtaken = false;
  {
    // A restart that came meanwhile owns the session: this start must not reach the
    // engine after it (a start waiting for the service could otherwise win its polls).
    std::lock_guard<std::mutex> session(session_mutex_);
    overtaken = connect_generation_.load() != generation;
    if (!overtaken) {
      started = StartSessionNotingPort(place, config, proxy_only, "probe: session socks port = ", &error);
    }
  }

  std::lock_guard<std::mutex> commit(connect_mutex_);
  if (overtaken) {
    LogMessage("Start aborted: overtaken before it reached the engine");
    EndOvertaken(place, reply, "VPN start cancelled", false);
    return;
  }
  if (!started) {
    LogMessage("Xray failed to start: " + error);
    EndFailedStart(reply, error.empty() ? kStartDefault : error);
    return;
  }
  if (connect_generation_.load() == generation && !closed_.load()) {
    LogMessage("Xray started successfully");
    session_active_.store(true);
    ipc_status_failures_.store(0);
    PublishCachedTunnelState(true, false, true);
    {
      std::lock_guard<std::mutex> stats(stats_mutex_);
      ResetConnectedSessionTimer();
      // An earlier session's totals would make the first deltas negative.
      ClearTrafficFigures();
    }
    StopStatusTimer();
    StartStatusTimer();
    CompleteSuccess(reply);
    return;
  }
  LogMessage("Start aborted: disconnect requested during connect");
  EndOvertaken(place, reply, "VPN start cancelled", false);
}

void PluginState::RestartWorker(const std::string& config, bool proxy_only, const SharedReply& reply,
                                std::uint64_t generation) {
  const SessionPlace place = PlaceFor(proxy_only);
  // Its stop and its start together: no overtaken start reaches the engine between them.
  std::unique_lock<std::mutex> session(session_mutex_);
  if (connect_generation_.load() != generation) {
    // A later request came first: the session is its own.
    session.unlock();
    std::lock_guard<std::mutex> commit(connect_mutex_);
    LogMessage("Restart aborted: overtaken before it reached the engine");
    EndOvertaken(place, reply, "VPN restart cancelled", true);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(connect_mutex_);
    StopStatusTimer();
    session_active_.store(false);
    std::lock_guard<std::mutex> stats(stats_mutex_);
    ClearTrafficFigures();
  }
  const SessionPlace old_place = PlaceOfCurrentSession();
  StopSession(old_place);
  LogMessage("Restarting Xray (stop + start)...");
  if (LacksElevation(place, proxy_only)) {
    session.unlock();
    // The old session is gone: say so.
    SendDisconnected();
    PublishCachedTunnelState(false, false, false);
    CompleteError(reply, "ELEVATION_REQUIRED", kElevationRequired);
    return;
  }
  SendConnecting();
  PublishCachedTunnelState(true, false, true);
  session_place_.store(place);
  std::string error;
  const bool started = StartSessionNotingPort(place, config, proxy_only, "probe: restart socks port = ", &error);
  session.unlock();

  std::lock_guard<std::mutex> commit(connect_mutex_);
  if (!started) {
    EndFailedStart(reply, error.empty() ? kRestartDefault : error);
    return;
  }
  if (connect_generation_.load() == generation && !closed_.load()) {
    session_active_.store(true);
    ipc_status_failures_.store(0);
    PublishCachedTunnelState(true, false, true);
    {
      std::lock_guard<std::mutex> stats(stats_mutex_);
      SetConnectedSessionTimerActive(false);
    }
    StopStatusTimer();
    StartStatusTimer();
    CompleteSuccess(reply);
    return;
  }
  LogMessage("Restart aborted: disconnect requested during restart");
  EndOvertaken(place, reply, "VPN restart cancelled", true);
}

void PluginState::StopWorker(const SharedReply& reply) {
  {
    // Under the commit lock, after the bump its call made: a start between its
    // generation check and its flag set would otherwise stay CONNECTING for good.
    std::lock_guard<std::mutex> lock(connect_mutex_);
    StopStatusTimer();
    session_active_.store(false);
    session_socks_port_.store(0);
  }
  {
    std::lock_guard<std::mutex> stats(stats_mutex_);
    ClearSessionFigures();
  }
  SendDisconnected();
  PublishCachedTunnelState(false, false, false);
  ipc_status_failures_.store(0);
  StopSession(PlaceOfCurrentSession());
  CompleteSuccess(reply);
}

void PluginState::ServerDelayWorker(const std::string& config, const std::string& url, const SharedReply& reply) {
  const int delay = Manager().MeasureServerDelay(config, url);
  RunOnUIThread([reply, delay] { reply->Success(flutter::EncodableValue(static_cast<std::int32_t>(delay))); });
}

void PluginState::ConnectedDelayWorker(const std::string& url, const SharedReply& reply) {
  const std::uint16_t port = session_socks_port_.load();
  int delay = 0;
  if (InServiceMode() && port != 0) {
    delay = platform_.TunnelDelayProbe(port, url);
    if (delay < 0) TunnelLog("probe: FAILED socks=" + std::to_string(port) + " url=" + url);
  } else {
    delay = Manager().MeasureConnectedDelay(url);
  }
  RunOnUIThread([reply, delay] { reply->Success(flutter::EncodableValue(static_cast<std::int32_t>(delay))); });
}

}  // namespace varnel::plugin
