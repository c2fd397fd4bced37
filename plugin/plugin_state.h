#pragma once
// Everything the plugin's workers, status timer and engine callbacks touch. The plugin
// object owns it together with every worker it starts, so a worker that outlives the
// plugin (detached, by seconds) still finds it; after Close nothing reaches the
// application any more.
#include <flutter/encodable_value.h>
#include <flutter/event_sink.h>
#include <flutter/method_result.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "engine/connection_manager.h"
#include "plugin/core/plugin_platform.h"
#include "plugin/core/ui_task_queue.h"

namespace varnel::plugin {

using Reply = flutter::MethodResult<flutter::EncodableValue>;
using SharedReply = std::shared_ptr<Reply>;
using StatusSink = flutter::EventSink<flutter::EncodableValue>;

// Where a session runs: in the tunnel service, or in this process (tunnels when there
// is no service; proxy-only sessions always, the system proxy being the user's own).
enum class SessionPlace : int { kNone, kService, kInProcess };

struct TunnelState {
  bool running = false;
  bool tunnel_ready = false;
  bool adapter_present = false;
};

class PluginState : public std::enable_shared_from_this<PluginState> {
 public:
  // `post_ui_message` asks the platform thread to run what is queued (null: no window,
  // completions and events run on their caller).
  PluginState(PluginPlatform& platform, UiTaskQueue::Poster post_ui_message);
  ~PluginState();
  PluginState(const PluginState&) = delete;
  PluginState& operator=(const PluginState&) = delete;

  PluginPlatform& platform() { return platform_; }
  UiTaskQueue& ui_tasks() { return ui_tasks_; }

  void LogMessage(const std::string& message);
  // Completes a worker's call on the platform thread; a callback that throws is logged.
  void RunOnUIThread(std::function<void()> callback);
  // The engine of this process, made on first use (it claims the adapter).
  ConnectionManager& Manager();
  // Starts `work` on a detached thread that shares this state; false when none could be made.
  bool Spawn(std::function<void(PluginState&)> work);
  // The plugin is going: the session flag is cleared, the engine's handler removed, the
  // timer joined, and nothing reaches the application after this.
  void Close();

  // --- status (event channel "strellan/status") ---
  void SendStatusToUI(const flutter::EncodableList& values);
  void PublishCachedTunnelState(bool running, bool tunnel_ready, bool adapter_present);
  void SetConnectedSessionTimerActive(bool active);  // stats_mutex_ held
  void ResetConnectedSessionTimer();                 // stats_mutex_ held
  std::int64_t CurrentConnectedDurationSec(std::int64_t now_ns) const;  // stats_mutex_ held
  void StartStatusTimer();
  void StopStatusTimer();
  void UpdateStatus();
  void OnVpnUnexpectedExit();
  void OnListen(std::unique_ptr<StatusSink> sink);
  void OnCancel();
  // Takes a session the tunnel service runs (from an earlier run) as this one.
  void AdoptServiceSession();
  TunnelState GetVpnTunnelState();

  // --- workers ---
  // Each session request takes its generation when it is made, on the platform thread,
  // so the workers keep the application's order whatever order they run in.
  std::uint64_t BumpGeneration(bool by_stop);
  void StartWorker(const std::string& config, bool proxy_only, const SharedReply& reply, std::uint64_t generation);
  void RestartWorker(const std::string& config, bool proxy_only, const SharedReply& reply,
                     std::uint64_t generation);
  void StopWorker(const SharedReply& reply);
  void ServerDelayWorker(const std::string& config, const std::string& url, const SharedReply& reply);
  void ConnectedDelayWorker(const std::string& url, const SharedReply& reply);

 private:
  void TimerLoop();
  bool InServiceMode();
  SessionPlace PlaceOfCurrentSession();
  bool StartSession(SessionPlace place, const std::string& config, bool proxy_only, std::string* error);
  // Starts the session; a tunnel's SOCKS port is kept for the delay probes and logged
  // after `port_line`.
  bool StartSessionNotingPort(SessionPlace place, const std::string& config, bool proxy_only, const char* port_line,
                              std::string* error);
  void EndFailedStart(const SharedReply& reply, const std::string& message);
  // A start or restart whose generation moved on: undone when a stop overtook it.
  void EndOvertaken(SessionPlace place, const SharedReply& reply, const char* message, bool restart);
  void StopSession(SessionPlace place);
  void StopSessionElsewhere(SessionPlace new_place);
  void ClearTrafficFigures();  // stats_mutex_ held: totals and deltas
  void ClearSessionFigures();  // stats_mutex_ held: those and the connected-session timer
  bool LatestBumpWasStop() const;
  void SendConnecting();
  void SendDisconnected();
  void CompleteSuccess(const SharedReply& reply);
  void CompleteError(const SharedReply& reply, const std::string& code, const std::string& message);

  PluginPlatform& platform_;

  std::shared_ptr<StatusSink> status_sink_;  // sink_mutex_
  std::thread status_timer_;                 // timer_mutex_
  std::atomic<bool> session_active_{false};
  std::atomic<bool> timer_stop_requested_{false};
  std::atomic<std::int32_t> ipc_status_failures_{0};
  std::mutex stats_mutex_;
  std::mutex sink_mutex_;
  std::mutex tunnel_state_mutex_;
  bool cached_running_ = false;           // tunnel_state_mutex_
  bool cached_tunnel_ready_ = false;      // tunnel_state_mutex_
  bool cached_adapter_present_ = false;   // tunnel_state_mutex_
  std::int64_t connected_total_sec_ = 0;  // stats_mutex_
  std::int64_t connected_since_ = 0;      // stats_mutex_; 0: stopped
  std::int64_t last_up_bytes_ = 0;        // stats_mutex_
  std::int64_t last_down_bytes_ = 0;      // stats_mutex_
  std::int64_t up_delta_ = 0;             // stats_mutex_
  std::int64_t down_delta_ = 0;           // stats_mutex_
  UiTaskQueue ui_tasks_;
  std::mutex connect_mutex_;
  // Held by a start around "check the generation, then start the engine", and by a
  // restart across its stop and its start; taken before connect_mutex_ when both are.
  std::mutex session_mutex_;
  std::mutex timer_mutex_;
  std::atomic<std::uint64_t> connect_generation_{0};
  // The generation the latest stop made: a start or restart overtaken only by a later
  // restart must leave that restart's session alone.
  std::atomic<std::uint64_t> last_stop_generation_{0};
  std::atomic<std::uint16_t> session_socks_port_{0};
  std::atomic<SessionPlace> session_place_{SessionPlace::kNone};

  std::atomic<bool> closed_{false};
  std::once_flag manager_once_;
  std::atomic<ConnectionManager*> manager_{nullptr};
};

}  // namespace varnel::plugin
