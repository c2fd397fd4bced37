#pragma once
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "flutter_view.h"
#include "plugin_registrar.h"
#include "windows_types.h"

namespace flutter {

// Sees the messages of the application's top-level window before it does; a value
// answers the message, nothing passes it on.
using WindowProcDelegate = std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

class PluginRegistrarWindows : public PluginRegistrar {
 public:
  explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar);
  ~PluginRegistrarWindows() override;

  // Null when the engine runs without a view.
  FlutterView* GetView() { return view_.get(); }
  int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate);
  void UnregisterTopLevelWindowProcDelegate(int proc_id);

 private:
  std::unique_ptr<FlutterView> view_;
  std::map<int, std::shared_ptr<WindowProcDelegate>> delegates_;
  int next_id_ = 1;
};

}  // namespace flutter
