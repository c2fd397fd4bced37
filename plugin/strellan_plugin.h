#pragma once
// The plugin object of one Flutter engine: the method channel "strellan", the event
// channel "strellan/status", and the window-procedure delegate that runs workers'
// completions on the platform thread.
#include <flutter/encodable_value.h>
#include <flutter/event_channel.h>
#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/plugin_registrar_windows.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "plugin/plugin_state.h"

namespace varnel::plugin {

// True when `key` holds a string in `arguments`, which is then copied to `output`.
bool TryGetStringArg(const flutter::EncodableMap& arguments, const char* key, std::string* output);

class StrellanPlugin : public flutter::Plugin {
 public:
  static void RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar);

  explicit StrellanPlugin(flutter::PluginRegistrarWindows* registrar);
  ~StrellanPlugin() override;
  StrellanPlugin(const StrellanPlugin&) = delete;
  StrellanPlugin& operator=(const StrellanPlugin&) = delete;

  void LogMessage(const std::string& message);
  void RunOnUIThread(std::function<void()> callback);

 private:
  void HandleMethodCall(const flutter::MethodCall<flutter::EncodableValue>& call,
                        std::unique_ptr<flutter::MethodResult<flutter::EncodableValue>> result);
  std::optional<LRESULT> HandleWindowMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  void StartVless(const flutter::EncodableValue* arguments, std::unique_ptr<Reply> result, bool restart);

  // Where workers' completions are posted; set once the delegate is in place.
  struct UiWindow {
    std::atomic<void*> window{nullptr};
    std::atomic<std::uint32_t> message{0};
  };

  flutter::PluginRegistrarWindows* registrar_;
  std::unique_ptr<flutter::EventChannel<flutter::EncodableValue>> event_channel_;
  HWND main_window_ = nullptr;
  int window_proc_delegate_id_ = 0;
  std::uint32_t ui_callback_message_ = 0;
  std::shared_ptr<UiWindow> ui_window_;
  std::shared_ptr<PluginState> state_;
};

}  // namespace varnel::plugin
