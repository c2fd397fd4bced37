#pragma once
#include "windows_types.h"

namespace flutter {

// The engine's view: a child window of the application's top-level window.
class FlutterView {
 public:
  explicit FlutterView(HWND window) : window_(window) {}
  virtual ~FlutterView() = default;
  HWND GetNativeWindow() { return window_; }

 private:
  HWND window_;
};

}  // namespace flutter
