// The status event, its listener, the one-second status timer, the connected-session
// timer and the cached tunnel flags.
#include <exception>

#include "ipc/status_payload.h"
#include "plugin/core/vpn_ipc_client.h"
#include "plugin/plugin_state.h"

namespace varnel::plugin {
namespace {

// Durations come from integer division by this, so partial seconds are dropped: 2.9 s of
// steady-clock time counts as 2.
constexpr std::int64_t kNsPerSecond = 1000000000;
// While the service process still runs, status queries may fail twice in a row without effect, and
// the third failure ends the session. If the service is not running, the first failure ends it.
constexpr std::int32_t kStatusFailuresBeforeLoss = 3;

// The element order is fixed: duration, up delta, down delta, up total, down total, state. Every
// element is a string, so numbers go through std::to_string first.
flutter::EncodableList StatusList(const std::string& duration, const std::string& up_delta,
                                  const std::string& down_delta, const std::string& up_total,
                                  const std::string& down_total, const std::string& state) {
  return flutter::EncodableList{flutter::EncodableValue(duration),   flutter::EncodableValue(up_delta),
                                flutter::EncodableValue(down_delta), flutter::EncodableValue(up_total),
                                flutter::EncodableValue(down_total), flutter::EncodableValue(state)};
}

flutter::EncodableList StateOnly(const std::string& state) { return StatusList("0", "0", "0", "0", "0", state); }

}  // namespace

void PluginState::SendConnecting() { SendStatusToUI(StateOnly("CONNECTING")); }

void PluginState::SendDisconnected() { SendStatusToUI(StateOnly("DISCONNECTED")); }

// Holds sink_mutex_ across the closed_ check, so once Close has reset the sink under that lock, no
// later call can queue an event.
void PluginState::SendStatusToUI(const flutter::EncodableList& values) {
  std::lock_guard<std::mutex> lock(sink_mutex_);
  if (closed_.load()) return;  // the application has gone
  try {
    if (!status_sink_) {
      LogMessage("Warning: status_sink_ is null, cannot send status");
      return;
    }
    std::string text = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i != 0) text += ", ";
      // Elements that are not strings appear as "?" in the log text only; the event itself keeps
      // the original values.
      const auto* element = std::get_if<std::string>(&values[i]);
      text += element != nullptr ? *element : "?";
    }
    text += "]";
    // Sent on the platform thread, to the listener of now: a listener that came later
    // must not see events meant for one that has gone.
    std::weak_ptr<StatusSink> target = status_sink_;
    flutter::EncodableValue event(values);
    // The event is copied into the task and the sink is held weakly. If OnCancel or Close resets
    // status_sink_ before the task runs, lock() fails and the event is dropped.
    ui_tasks_.Run([target, event] {
      if (std::shared_ptr<StatusSink> sink = target.lock()) sink->Success(event);
    });
    LogMessage("Status sent successfully: " + text);
  } catch (const std::exception& error) {
    LogMessage(std::string("Error sending status: ") + error.what());
  } catch (...) {
    LogMessage("Unknown error sending status");
  }
}

void PluginState::PublishCachedTunnelState(bool running, bool tunnel_ready, bool adapter_present) {
  std::lock_guard<std::mutex> lock(tunnel_state_mutex_);
  cached_running_ = running;
  cached_tunnel_ready_ = tunnel_ready;
  cached_adapter_present_ = adapter_present;
}

// Caller holds stats_mutex_. Activating keeps an existing start point. Deactivating folds the
// elapsed whole seconds into the total: since=5.0e9, now=7.9e9 adds 2. The leftover fraction is
// lost at each pause.
void PluginState::SetConnectedSessionTimerActive(bool active) {
  const std::int64_t now = platform_.SteadyNowNs();
  if (active) {
    if (connected_since_ == 0) connected_since_ = now;
    return;
  }
  if (connected_since_ == 0) return;
  connected_total_sec_ += (now - connected_since_) / kNsPerSecond;
  if (connected_total_sec_ < 0) connected_total_sec_ = 0;
  connected_since_ = 0;
}

void PluginState::ResetConnectedSessionTimer() {
  connected_total_sec_ = 0;
  connected_since_ = 0;
}

// Adds the running span without changing state: total 10, since=3e9, now_ns=5.5e9 gives 12. A
// negative result is clamped to 0.
std::int64_t PluginState::CurrentConnectedDurationSec(std::int64_t now_ns) const {
  std::int64_t total = connected_total_sec_;
  if (connected_since_ != 0) total += (now_ns - connected_since_) / kNsPerSecond;
  return total < 0 ? 0 : total;
}

void PluginState::ClearTrafficFigures() {
  last_up_bytes_ = 0;
  last_down_bytes_ = 0;
  up_delta_ = 0;
  down_delta_ = 0;
}

void PluginState::ClearSessionFigures() {
  ResetConnectedSessionTimer();
  ClearTrafficFigures();
}

// The new sink replaces any earlier one. The initial state is decided by the cached flags first,
// then a service query, then the in-process engine.
void PluginState::OnListen(std::unique_ptr<StatusSink> sink) {
  LogMessage("EventChannel listener connected");
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_ = std::shared_ptr<StatusSink>(std::move(sink));
  }
  std::string state = "DISCONNECTED";
  bool running = false;
  bool ready = false;
  bool adopt = false;  // the service runs a tunnel this process did not start
  {
    std::lock_guard<std::mutex> lock(tunnel_state_mutex_);
    running = cached_running_;
    ready = cached_tunnel_ready_;
  }
  if (running) {
    state = ready ? "CONNECTED" : "CONNECTING";
  } else if (InServiceMode()) {
    ipc::StatusPayload status;
    if (ipc::VpnIpcClient::QueryStatus(&status, nullptr)) {
      if (status.tunnelReady) {
        state = "CONNECTED";
      } else if (status.running) {
        state = "CONNECTING";
      }
      // The service payload has no adapter flag here, so the adapter counts as present whenever
      // the service reports either flag.
      const bool any = status.running || status.tunnelReady;
      PublishCachedTunnelState(status.running, status.tunnelReady, any);
      // Adoption runs after the initial event is sent, so the first tick follows the state and not
      // the other way round.
      adopt = status.running;
    }
  } else if (session_active_.load()) {
    state = Manager().IsRunning() ? "CONNECTED" : "CONNECTING";
  }
  // The sink may have been cancelled during the service query, so it is checked again before
  // sending. This initial event goes straight to the sink on the calling thread rather than
  // through ui_tasks_.
  bool listening = false;
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    listening = status_sink_ != nullptr;
  }
  if (listening) {
    LogMessage("Sending initial " + state + " status");
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (status_sink_) status_sink_->Success(flutter::EncodableValue(StateOnly(state)));
  }
  // After the state: the ticks follow it.
  if (adopt) AdoptServiceSession();
}

// Held under connect_mutex_ like the workers' commit steps. It does nothing while a session is
// active or while session_place_ already names the in-process engine.
void PluginState::AdoptServiceSession() {
  std::lock_guard<std::mutex> commit(connect_mutex_);
  if (session_active_.load()) return;
  // A tunnel an earlier run of the application started: this session is it, so the
  // ticks follow it and the next session elsewhere ends it.
  SessionPlace none = SessionPlace::kNone;
  if (!session_place_.compare_exchange_strong(none, SessionPlace::kService) &&
      session_place_.load() != SessionPlace::kService) {
    return;
  }
  LogMessage("Following the tunnel service's running session");
  session_active_.store(true);
  ipc_status_failures_.store(0);
  {
    std::lock_guard<std::mutex> stats(stats_mutex_);
    ResetConnectedSessionTimer();
    ClearTrafficFigures();
  }
  StartStatusTimer();
}

void PluginState::OnCancel() {
  LogMessage("EventChannel listener disconnected");
  std::lock_guard<std::mutex> lock(sink_mutex_);
  status_sink_.reset();
}

void PluginState::StartStatusTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  // Any running timer is told to stop, woken from its sleep and joined before the flag is cleared.
  // Clearing first would let the old loop keep running.
  timer_stop_requested_.store(true);
  platform_.WakeSleepers();
  if (status_timer_.joinable()) status_timer_.join();
  timer_stop_requested_.store(false);
  // Checked after the join, so a Close that raced this call leaves no new timer thread behind.
  if (closed_.load()) return;
  try {
    status_timer_ = std::thread([this] { TimerLoop(); });
  } catch (const std::exception& error) {
    LogMessage(std::string("StartStatusTimer: ") + error.what());
  }
}

// The stop flag stays set after return. Only StartStatusTimer clears it, right before it makes a
// new thread.
void PluginState::StopStatusTimer() {
  std::lock_guard<std::mutex> lock(timer_mutex_);
  timer_stop_requested_.store(true);
  // The timer's second is cut short: a stop is answered at once, not after the tick.
  platform_.WakeSleepers();
  if (!status_timer_.joinable()) return;
  // When UpdateStatus ends a session from the timer thread itself, a join here would deadlock. The
  // thread instead exits on its own once the loop condition fails.
  if (status_timer_.get_id() == std::this_thread::get_id()) {
    LogMessage("StopStatusTimer: skip self-join");
    return;
  }
  status_timer_.join();
}

void PluginState::TimerLoop() {
  // The loop ends when either the stop flag is set or the session flag is cleared. Sleeps last at
  // most one second and WakeSleepers cuts them short.
  while (!timer_stop_requested_.load() && session_active_.load()) {
    UpdateStatus();
    platform_.SleepUntilNs(platform_.SteadyNowNs() + kNsPerSecond, timer_stop_requested_);
  }
}

void PluginState::UpdateStatus() {
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    if (!status_sink_ || !session_active_.load()) return;
  }
  // stats_mutex_ stays held for the whole tick, including the IPC query. Workers clearing figures
  // therefore wait for a tick in progress, and totals are never mixed.
  std::lock_guard<std::mutex> stats(stats_mutex_);
  const std::int64_t now = platform_.SteadyNowNs();
  std::int64_t up_total = 0;
  std::int64_t down_total = 0;
  bool running = false;
  bool tunnel_ready = false;
  bool adapter_present = false;
  if (InServiceMode()) {
    ipc::StatusPayload status;
    if (!ipc::VpnIpcClient::QueryStatus(&status, nullptr)) {
      // Example with the service still running: failures 1 and 2 return without output, and
      // failure 3 reports DISCONNECTED. A successful query resets the count to 0.
      const std::int32_t failures = ipc_status_failures_.fetch_add(1) + 1;
      const bool service_runs = ipc::VpnIpcClient::IsServiceRunning();
      if (failures < kStatusFailuresBeforeLoss && service_runs) return;
      LogMessage(service_runs ? "UpdateStatus: IPC status failed repeatedly"
                              : "UpdateStatus: tunnel service not running");
      session_active_.store(false);
      ResetConnectedSessionTimer();
      PublishCachedTunnelState(false, false, false);
      ipc_status_failures_.store(0);
      SendDisconnected();
      // The flag makes TimerLoop exit after this tick instead of querying a lost service again.
      timer_stop_requested_.store(true);
      return;
    }
    ipc_status_failures_.store(0);
    // The service answered but runs no session. Clearing session_active_ alone is enough to end
    // the loop.
    if (!status.running) {
      session_active_.store(false);
      ResetConnectedSessionTimer();
      PublishCachedTunnelState(false, false, false);
      SendDisconnected();
      return;
    }
    running = true;
    tunnel_ready = status.tunnelReady;
    adapter_present = true;
    up_total = status.upBytes;
    down_total = status.downBytes;
  } else {
    ConnectionManager& manager = Manager();
    if (!manager.IsSessionActive()) {
      // The run ended before this session began (its exit report found nothing to
      // end): the engine has no session, so neither has the application.
      LogMessage("UpdateStatus: the engine's session has ended");
      session_active_.store(false);
      ResetConnectedSessionTimer();
      PublishCachedTunnelState(false, false, false);
      SendDisconnected();
      timer_stop_requested_.store(true);
      return;
    }
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    manager.GetTrafficStats(&up, &down);
    up_total = static_cast<std::int64_t>(up);
    down_total = static_cast<std::int64_t>(down);
    // In this process the CONNECTED state and the connected-session timer follow IsRunning. The
    // adapter flag comes from IsTunnelReady.
    tunnel_ready = manager.IsRunning();
    adapter_present = manager.IsTunnelReady();
    running = session_active_.load();
  }
  PublishCachedTunnelState(running, tunnel_ready, adapter_present);
  // The connected duration advances only on ticks that report the tunnel ready, so CONNECTING time
  // is not counted.
  SetConnectedSessionTimerActive(tunnel_ready);
  const std::int64_t duration = CurrentConnectedDurationSec(now);
  // The deltas are bytes since the previous tick: last_up_bytes_=1000 and up_total=1500 give 500.
  // The figures cleared at session start keep the first delta from being negative.
  up_delta_ = up_total - last_up_bytes_;
  down_delta_ = down_total - last_down_bytes_;
  last_up_bytes_ = up_total;
  last_down_bytes_ = down_total;
  LogMessage("UpdateStatus: duration=" + std::to_string(duration) + " up=" + std::to_string(up_delta_) +
             " down=" + std::to_string(down_delta_));
  SendStatusToUI(StatusList(std::to_string(duration), std::to_string(up_delta_), std::to_string(down_delta_),
                            std::to_string(last_up_bytes_), std::to_string(last_down_bytes_),
                            tunnel_ready ? "CONNECTED" : "CONNECTING"));
}

void PluginState::OnVpnUnexpectedExit() {
  // The exchange lets only the first of several racing reports do the teardown. It also ignores
  // exits that arrive after a stop has already cleared the flag.
  if (!session_active_.exchange(false)) return;
  LogMessage("VPN worker exited unexpectedly \xE2\x80\x94 notifying Flutter");
  StopStatusTimer();
  {
    std::lock_guard<std::mutex> stats(stats_mutex_);
    ClearSessionFigures();
  }
  PublishCachedTunnelState(false, false, false);
  ipc_status_failures_.store(0);
  SendDisconnected();
}

// In-process mode always reads the engine live and refreshes the cache. Service mode trusts the
// cache while a session is known, and only otherwise queries the service once.
TunnelState PluginState::GetVpnTunnelState() {
  TunnelState cached;
  {
    std::lock_guard<std::mutex> lock(tunnel_state_mutex_);
    cached = {cached_running_, cached_tunnel_ready_, cached_adapter_present_};
  }
  if (!InServiceMode()) {
    ConnectionManager& manager = Manager();
    TunnelState live;
    live.running = session_active_.load();
    live.tunnel_ready = live.running && manager.IsRunning();
    live.adapter_present = manager.IsTunnelReady();
    PublishCachedTunnelState(live.running, live.tunnel_ready, live.adapter_present);
    return live;
  }
  if (cached.running || session_active_.load()) return cached;
  ipc::StatusPayload status;
  if (ipc::VpnIpcClient::IsServiceRunning() && ipc::VpnIpcClient::QueryStatus(&status, nullptr)) {
    TunnelState live{status.running, status.tunnelReady, status.running || status.tunnelReady};
    PublishCachedTunnelState(live.running, live.tunnel_ready, live.adapter_present);
    return live;
  }
  return cached;
}

}  // namespace varnel::plugin
