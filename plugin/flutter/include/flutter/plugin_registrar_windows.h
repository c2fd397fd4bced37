#pragma once
#include <flutter_windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "flutter_view.h"
#include "plugin_registrar.h"

namespace flutter {

// Sees the messages of the application's top-level window before it does; a value
// answers the message, nothing passes it on.
using WindowProcDelegate = std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar);
  ~PluginRegistrarWindows() override;
  PluginRegistrarWindows(const PluginRegistrarWindows&) = delete;
  PluginRegistrarWindows& operator=(const PluginRegistrarWindows&) = delete;

  // Null when the engine runs without a view.
  FlutterView* GetView() { return view_.get(); }
  // Null when there is no view of that id.
  FlutterView* GetViewById(FlutterViewId view_id);

  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate);
  void UnregisterTopLevelWindowProcDelegate(int proc_id);

 private:
  static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam, void* registrar,
                                   LRESULT* result);
  std::optional<LRESULT> CallTopLevelWindowProcDelegates(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

  std::unique_ptr<FlutterView> view_;
  std::map<FlutterViewId, std::unique_ptr<FlutterView>> views_by_id_;
  std::map<int, std::shared_ptr<WindowProcDelegate>> window_proc_delegates_;
  int next_id_ = 1;
};

}  // namespace flutter
