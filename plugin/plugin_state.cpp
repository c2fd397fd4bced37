#include "plugin/plugin_state.h"

#include <exception>
#include <iostream>

#include "engine/support/tunnel_log.h"
#include "plugin/core/elevation.h"

namespace varnel::plugin {

PluginState::PluginState(PluginPlatform& platform, UiTaskQueue::Poster post_ui_message)
    : platform_(platform),
      ui_tasks_(std::move(post_ui_message), [this](const std::string& line) { LogMessage(line); }) {}

PluginState::~PluginState() {
  // The last owner may be a worker; the timer thread never owns the state.
  if (status_timer_.joinable()) {
    timer_stop_requested_.store(true);
    if (status_timer_.get_id() == std::this_thread::get_id()) {
      status_timer_.detach();
    } else {
      status_timer_.join();
    }
  }
}

void PluginState::LogMessage(const std::string& message) {
  std::cout << "[Strellan] " << message << std::endl;
  platform_.DebugOutput("[Strellan] " + message + "\n");
  TunnelLog("[plugin] " + message);
}

void PluginState::RunOnUIThread(std::function<void()> callback) {
  if (closed_.load()) return;  // the application has gone
  auto guarded = [this, callback = std::move(callback)]() mutable {
    try {
      callback();
    } catch (const std::exception& error) {
      LogMessage(std::string("RunOnUIThread callback exception: ") + error.what());
    } catch (...) {
      LogMessage("RunOnUIThread callback unknown exception");
    }
    try {
      callback = nullptr;
    } catch (...) {
      LogMessage("RunOnUIThread callback unknown exception");
    }
  };
  ui_tasks_.Run(std::move(guarded));
}

ConnectionManager& PluginState::Manager() {
  std::call_once(manager_once_, [this] {
    ConnectionManager& manager = platform_.Manager();
    // The handler shares the state: the engine may end a session after the plugin went.
    std::weak_ptr<PluginState> weak = weak_from_this();
    manager.SetUnexpectedExitHandler([weak] {
      if (std::shared_ptr<PluginState> state = weak.lock()) state->OnVpnUnexpectedExit();
    });
    manager_.store(&manager);
  });
  return *manager_.load();
}

bool PluginState::Spawn(std::function<void(PluginState&)> work) {
  std::shared_ptr<PluginState> self = shared_from_this();
  return platform_.StartDetached([self, work = std::move(work)] { work(*self); });
}

void PluginState::Close() {
  closed_.store(true);
  session_active_.store(false);
  if (ConnectionManager* manager = manager_.load()) manager->SetUnexpectedExitHandler(nullptr);
  StopStatusTimer();
  // Tunnels of this process end with it; the service's stay up.
  if (ConnectionManager* manager = manager_.load()) manager->Stop();
  {
    std::lock_guard<std::mutex> lock(sink_mutex_);
    status_sink_.reset();
  }
  ui_tasks_.Close();
}

bool PluginState::InServiceMode() { return PlaceOfCurrentSession() == SessionPlace::kService; }

SessionPlace PluginState::PlaceOfCurrentSession() {
  const SessionPlace place = session_place_.load();
  if (place != SessionPlace::kNone) return place;
  // Nothing started from here yet: a tunnel left running belongs to the service.
  return ShouldUseTunnelService() ? SessionPlace::kService : SessionPlace::kInProcess;
}

}  // namespace varnel::plugin
