#pragma once
// The engine's side of the plugin interface, for this tree's test hosts: a host plays
// the engine and creates one registrar per plugin, with its messenger (a C++ object of
// the host's) and its view's window. In a Flutter application the embedding provides
// all of this; plugin code never includes this file.
#include <flutter/binary_messenger.h>
#include <flutter_plugin_registrar.h>
#include <flutter_windows.h>

#include <optional>

extern "C" {

// The registrar a host hands to a plugin; a null view_window means no view.
FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef FlutterCompatRegistrarCreate(flutter::BinaryMessenger* messenger,
                                                                             HWND view_window);

// Offers a message of the top-level window to the delegates plugins registered, in
// order; true with *result set when one answered.
FLUTTER_EXPORT bool FlutterCompatRegistrarDispatchTopLevelMessage(FlutterDesktopPluginRegistrarRef registrar,
                                                                  HWND hwnd, UINT message, WPARAM wparam,
                                                                  LPARAM lparam, LRESULT* result);

FLUTTER_EXPORT int FlutterCompatRegistrarDelegateCount(FlutterDesktopPluginRegistrarRef registrar);

// The engine's shutdown: the destruction handler runs (the wrapper registrar goes, with
// its plugins); the registrar stays valid until FlutterCompatRegistrarFree.
FLUTTER_EXPORT void FlutterCompatRegistrarShutDown(FlutterDesktopPluginRegistrarRef registrar);

FLUTTER_EXPORT void FlutterCompatRegistrarFree(FlutterDesktopPluginRegistrarRef registrar);

}  // extern "C"

namespace flutter_compat {

// One registrar for a host's lifetime; shut down (if not yet) and freed on destruction.
class HostRegistrar {
 public:
  HostRegistrar(flutter::BinaryMessenger* messenger, HWND view_window)
      : ref_(FlutterCompatRegistrarCreate(messenger, view_window)) {}
  ~HostRegistrar() {
    ShutDown();
    FlutterCompatRegistrarFree(ref_);
  }
  HostRegistrar(const HostRegistrar&) = delete;
  HostRegistrar& operator=(const HostRegistrar&) = delete;

  FlutterDesktopPluginRegistrarRef ref() const { return ref_; }
  int delegate_count() const { return FlutterCompatRegistrarDelegateCount(ref_); }
  std::optional<LRESULT> DispatchTopLevelMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
    LRESULT result = 0;
    if (FlutterCompatRegistrarDispatchTopLevelMessage(ref_, hwnd, message, wparam, lparam, &result)) return result;
    return std::nullopt;
  }
  // Runs the destruction handler once.
  void ShutDown() { FlutterCompatRegistrarShutDown(ref_); }

 private:
  FlutterDesktopPluginRegistrarRef ref_;
};

}  // namespace flutter_compat
