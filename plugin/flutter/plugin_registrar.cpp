/*
 * Wrapper registrars over a core registrar handle. The base owns plugins and destroys them when it
 * is destroyed. The Windows subclass installs a hook on the core registrar that passes top-level
 * window messages to its registered delegates, and removes the hook after its plugins are gone.
 * The manager maps each core handle to one wrapper and destroys it when the core's destruction
 * handler fires or on Reset.
 */
#include "flutter/plugin_registrar.h"

#include <vector>

#include "flutter/compat_engine.h"
#include "flutter/plugin_registrar_manager.h"
#include "flutter/plugin_registrar_windows.h"

namespace flutter {

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar)
    : registrar_(core_registrar), messenger_(core_registrar->messenger) {}

PluginRegistrar::~PluginRegistrar() { ClearPlugins(); }

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.insert(std::move(plugin)); }

void PluginRegistrar::ClearPlugins() { plugins_.clear(); }

PluginRegistrarWindows::PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
    : PluginRegistrar(core_registrar) {
  if (core_registrar->view_window != nullptr) view_ = std::make_unique<FlutterView>(core_registrar->view_window);
  core_registrar->top_level_hook = [this](HWND hwnd, UINT message, WPARAM wparam,
                                          LPARAM lparam) -> std::optional<LRESULT> {
    // A delegate may unregister itself or others while it runs.
    std::vector<std::shared_ptr<WindowProcDelegate>> delegates;
    // Copying the shared_ptrs keeps every delegate alive for this whole pass, even if it is erased
    // from the map meanwhile.
    for (const auto& entry : delegates_) delegates.push_back(entry.second);
    std::optional<LRESULT> answer;
    for (const auto& delegate : delegates) {
      const std::optional<LRESULT> result = (*delegate)(hwnd, message, wparam, lparam);
      // The first value returned wins, and every delegate still sees the message. For example,
      // with answers none, 0 and 5, the result is 0.
      if (result && !answer) answer = result;
    }
    return answer;
  };
}

PluginRegistrarWindows::~PluginRegistrarWindows() {
  // The plugins go first: they may unregister their delegates on the way out.
  ClearPlugins();
  // Cleared last so the core registrar never calls a lambda that still points at this destroyed
  // object.
  registrar()->top_level_hook = nullptr;
}

int PluginRegistrarWindows::RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
  // Ids start at 1 and only increase, so an unregistered id is not handed out again by this
  // registrar.
  const int id = next_id_++;
  delegates_[id] = std::make_shared<WindowProcDelegate>(std::move(delegate));
  return id;
}

void PluginRegistrarWindows::UnregisterTopLevelWindowProcDelegate(int proc_id) { delegates_.erase(proc_id); }

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  // Created on first use and never deleted, so the this captured by destruction handlers stays
  // valid for the whole process.
  static PluginRegistrarManager* const instance = new PluginRegistrarManager();
  return instance;
}

void PluginRegistrarManager::SetDestructionHandler(FlutterDesktopPluginRegistrarRef registrar_ref) {
  registrar_ref->destruction_handler = [this, registrar_ref] { Destroy(registrar_ref); };
}

void PluginRegistrarManager::Destroy(FlutterDesktopPluginRegistrarRef registrar_ref) {
  std::unique_ptr<PluginRegistrar> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registrars_.find(registrar_ref);
    if (it == registrars_.end()) return;
    // The wrapper is moved out and destroyed only after the lock is released, so registrar or
    // plugin destructors that call back into the manager do not block on the same mutex.
    gone = std::move(it->second);
    registrars_.erase(it);
  }
}

void PluginRegistrarManager::Reset() {
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> gone;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Swapped out under the lock and destroyed when gone leaves scope, after the lock is released,
    // for the same reason as in Destroy.
    gone.swap(registrars_);
  }
}

}  // namespace flutter
