/*
 * Wraps the engine's plugin registrar handle. The base registrar builds its messenger and texture
 * registrar from that handle and owns the added plugins. The Windows subclass adds views and
 * top-level window-procedure delegates, kept in a map keyed by ids that only grow. One engine
 * callback serves all delegates: it is registered when the first delegate arrives and removed when
 * the last one goes or the registrar is destroyed. The manager is a process-wide singleton whose
 * registrar map drops an entry when the engine reports that registrar destroyed.
 */
#include "flutter/plugin_registrar.h"

#include <flutter_windows.h>

#include <vector>

#include "core_implementations.h"
#include "flutter/plugin_registrar_windows.h"

namespace flutter {

PluginRegistrar::PluginRegistrar(FlutterDesktopPluginRegistrarRef registrar) : registrar_(registrar) {
  // Both wrappers are built once here and live as long as the registrar.
  messenger_ = std::make_unique<BinaryMessengerImpl>(FlutterDesktopPluginRegistrarGetMessenger(registrar));
  texture_registrar_ =
      std::make_unique<TextureRegistrarImpl>(FlutterDesktopRegistrarGetTextureRegistrar(registrar));
}

PluginRegistrar::~PluginRegistrar() {
  // The plugins go before the messenger they may still use on the way out.
  ClearPlugins();
}

void PluginRegistrar::AddPlugin(std::unique_ptr<Plugin> plugin) { plugins_.insert(std::move(plugin)); }

void PluginRegistrar::ClearPlugins() { plugins_.clear(); }

PluginRegistrarManager* PluginRegistrarManager::GetInstance() {
  // Allocated once and never deleted, so the pointer stays valid even during static destruction.
  static PluginRegistrarManager* const instance = new PluginRegistrarManager();
  return instance;
}

PluginRegistrarManager::PluginRegistrarManager() = default;

void PluginRegistrarManager::OnRegistrarDestroyed(FlutterDesktopPluginRegistrarRef registrar) {
  // A static callback, so it reaches the map through the singleton rather than through an
  // instance.
  GetInstance()->registrars()->erase(registrar);
}

PluginRegistrarWindows::PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
    : PluginRegistrar(core_registrar) {
  FlutterDesktopViewRef implicit_view = FlutterDesktopPluginRegistrarGetView(core_registrar);
  // Only a registrar attached to a view gets view_; otherwise it stays empty.
  if (implicit_view != nullptr) view_ = std::make_unique<FlutterView>(implicit_view);
}

PluginRegistrarWindows::~PluginRegistrarWindows() {
  // The plugins go first: they may unregister their delegates on the way out.
  ClearPlugins();
  // Removes the engine callback only if a delegate is still registered, matching the single
  // registration made when the first one arrived.
  if (!window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc);
  }
}

// Wraps each view once and caches it, so repeated calls return the same pointer; an id the engine
// does not know is not cached and is asked again on the next call.
FlutterView* PluginRegistrarWindows::GetViewById(FlutterViewId view_id) {
  auto found = views_by_id_.find(view_id);
  if (found != views_by_id_.end()) return found->second.get();
  FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetViewById(registrar(), view_id);
  if (view == nullptr) return nullptr;
  return (views_by_id_[view_id] = std::make_unique<FlutterView>(view)).get();
}

int PluginRegistrarWindows::RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
  // The engine gets one callback, with this as its user data, only when the map goes from empty to
  // one entry.
  if (window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc, this);
  }
  // Ids come from a counter that only increases, so an id that was unregistered is not reused.
  const int id = next_id_++;
  window_proc_delegates_[id] = std::make_shared<WindowProcDelegate>(std::move(delegate));
  return id;
}

// Erasing an unknown id changes nothing, but if the map is empty afterwards the engine callback is
// unregistered again.
void PluginRegistrarWindows::UnregisterTopLevelWindowProcDelegate(int proc_id) {
  window_proc_delegates_.erase(proc_id);
  if (window_proc_delegates_.empty()) {
    FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(registrar(), OnTopLevelWindowProc);
  }
}

// Bridges the engine's C callback to the instance passed at registration: an answer is written
// through result and returns true; no answer returns false and leaves result untouched.
bool PluginRegistrarWindows::OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                                  void* registrar, LRESULT* result) {
  const std::optional<LRESULT> answer =
      static_cast<PluginRegistrarWindows*>(registrar)->CallTopLevelWindowProcDelegates(hwnd, message, wparam, lparam);
  if (answer) *result = *answer;
  return answer.has_value();
}

std::optional<LRESULT> PluginRegistrarWindows::CallTopLevelWindowProcDelegates(HWND hwnd, UINT message,
                                                                               WPARAM wparam, LPARAM lparam) {
  // A delegate may unregister itself or others while it runs.
  std::vector<std::shared_ptr<WindowProcDelegate>> delegates;
  // The copies are shared pointers, so a delegate erased from the map during the round stays
  // alive, and the loop does not walk the map being changed.
  for (const auto& entry : window_proc_delegates_) delegates.push_back(entry.second);
  for (const auto& delegate : delegates) {
    // The first delegate that answers ends the round, as the embedding's does.
    if (std::optional<LRESULT> result = (*delegate)(hwnd, message, wparam, lparam)) return result;
  }
  return std::nullopt;
}

}  // namespace flutter
