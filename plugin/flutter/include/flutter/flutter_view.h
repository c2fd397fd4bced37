#pragma once
#include <flutter_windows.h>

namespace flutter {

typedef int64_t FlutterViewId;

// A view the engine draws into: a child window of the application's top-level window.
class FlutterView {
 public:
  explicit FlutterView(FlutterDesktopViewRef view) : view_(view) {}
  virtual ~FlutterView() = default;
  FlutterView(const FlutterView&) = delete;
  FlutterView& operator=(const FlutterView&) = delete;

  HWND GetNativeWindow() { return FlutterDesktopViewGetHWND(view_); }
  IDXGIAdapter* GetGraphicsAdapter() { return FlutterDesktopViewGetGraphicsAdapter(view_); }

 private:
  FlutterDesktopViewRef view_;
};

}  // namespace flutter
