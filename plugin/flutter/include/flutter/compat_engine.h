#pragma once
// What stands behind a FlutterDesktopPluginRegistrarRef in this tree's test hosts (in a
// Flutter application the embedding provides it): the engine's messenger, its view's
// window, and the top-level window's message hook for the registered delegates. Not part
// of Flutter's API; plugin code never uses it.
#include <functional>
#include <optional>

#include "../flutter_plugin_registrar.h"
#include "binary_messenger.h"
#include "windows_types.h"

struct FlutterDesktopPluginRegistrar {
  flutter::BinaryMessenger* messenger = nullptr;
  HWND view_window = nullptr;  // null: no view
  // Set by the registrar: offers a top-level window message to its delegates first.
  std::function<std::optional<LRESULT>(HWND, UINT, WPARAM, LPARAM)> top_level_hook;
  // Set by the registrar manager: the host calls it at engine shutdown, and the wrapper
  // registrar goes, with its plugins (the library that holds them does the work).
  std::function<void()> destruction_handler;
};
