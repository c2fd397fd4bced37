/*
 * Sets up the plugin for one Flutter engine. The constructor builds a shared PluginState whose
 * poster sends a registered window message to the engine's top-level window. It wires the
 * "strellan" method channel to HandleMethodCall and the "strellan/status" listen and cancel calls
 * to the state. It then installs a window-proc delegate that drains the state's queued UI tasks
 * when that message arrives. Workers get a target window only after the delegate is registered.
 * The destructor closes the state before unhooking the delegate and the method handler.
 */
#include "plugin/strellan_plugin.h"

#include <flutter/event_stream_handler_functions.h>
#include <flutter/method_channel.h>
#include <flutter/plugin_registrar.h>
#include <flutter/standard_method_codec.h>

#include "varnel_vless_windows/strellan_plugin.h"

namespace varnel::plugin {

// AddPlugin takes the unique_ptr, so the registrar owns the plugin from here on.
void StrellanPlugin::RegisterWithRegistrar(flutter::PluginRegistrarWindows* registrar) {
  registrar->AddPlugin(std::make_unique<StrellanPlugin>(registrar));
}

StrellanPlugin::StrellanPlugin(flutter::PluginRegistrarWindows* registrar)
    : registrar_(registrar), ui_window_(std::make_shared<UiWindow>()) {
  // The poster captures the shared UiWindow rather than this, so a worker still holding the state
  // can call it safely after the plugin is gone. Until the stores below, it reads a null window
  // and message 0, and the Windows PostToTopLevelWindow refuses both.
  std::shared_ptr<UiWindow> target = ui_window_;
  PluginPlatform& platform = CurrentPluginPlatform();
  // The platform is captured by reference, so it must outlive every copy of the state.
  state_ = std::make_shared<PluginState>(platform, [target, &platform] {
    return platform.PostToTopLevelWindow(target->window.load(), target->message.load());
  });
  // Without a registrar only the state exists: no channels, delegate, message or repair thread,
  // and the destructor just closes the state.
  if (registrar_ == nullptr) {
    LogMessage("Plugin initialized");
    return;
  }

  const auto& codec = flutter::StandardMethodCodec::GetInstance();
  auto channel = std::make_unique<flutter::MethodChannel<flutter::EncodableValue>>(registrar_->messenger(),
                                                                                   "strellan", &codec);
  // The handler captures a raw this; the destructor replaces it with a null handler so that later
  // calls cannot reach a destroyed plugin.
  channel->SetMethodCallHandler([this](const auto& call, auto result) { HandleMethodCall(call, std::move(result)); });
  // The handler stays with the messenger until the engine goes; the channel object need not.

  event_channel_ = std::make_unique<flutter::EventChannel<flutter::EncodableValue>>(registrar_->messenger(),
                                                                                    "strellan/status", &codec);
  // The stream handlers hold the shared state, not the plugin, so listen and cancel act on an
  // object that lives as long as they do.
  std::shared_ptr<PluginState> state = state_;
  event_channel_->SetStreamHandler(std::make_unique<flutter::StreamHandlerFunctions<flutter::EncodableValue>>(
      [state](const flutter::EncodableValue*, std::unique_ptr<StatusSink>&& sink)
          -> std::unique_ptr<flutter::StreamHandlerError<flutter::EncodableValue>> {
        state->OnListen(std::move(sink));
        return nullptr;
      },
      [state](const flutter::EncodableValue*) -> std::unique_ptr<flutter::StreamHandlerError<flutter::EncodableValue>> {
        state->OnCancel();
        return nullptr;
      }));

  if (flutter::FlutterView* view = registrar_->GetView()) {
    main_window_ = view->GetNativeWindow();
    if (main_window_ != nullptr) {
      LogMessage("Main window handle obtained: " + std::to_string(reinterpret_cast<std::uintptr_t>(main_window_)));
    } else {
      LogMessage("Warning: GetNativeWindow returned null");
    }
  } else {
    LogMessage("Warning: GetView returned null");
  }
  // RegisterWindowMessageA returns 0 on failure; HandleWindowMessage then matches nothing, and a
  // stored message of 0 makes every post fail.
  ui_callback_message_ = platform.RegisterUiMessage("STRELLAN_INVOKE_UI_CALLBACK");
  if (ui_callback_message_ != 0) {
    LogMessage("Window message ID registered: " + std::to_string(ui_callback_message_));
  } else {
    LogMessage("Error: Failed to register window message");
  }
  window_proc_delegate_id_ = registrar_->RegisterTopLevelWindowProcDelegate(
      [this](HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
        return HandleWindowMessage(window, message, wparam, lparam);
      });
  // The window and message are published only with a delegate in place; without one, posted
  // completions would reach a window that never drains them.
  if (window_proc_delegate_id_ != 0) {
    LogMessage("Window proc delegate registered successfully");
    // From here on workers hand their completions to the window.
    ui_window_->window.store(main_window_);
    ui_window_->message.store(ui_callback_message_);
  } else {
    LogMessage("Warning: Failed to register window proc delegate");
  }

  state_->Manager();  // installs the unexpected-exit handler
  if (platform.IsProcessElevated()) {
    // This application's own engine may have died in a session: its journal is
    // replayed now, off the platform thread, not at the next connect.
    PluginPlatform* repairing = &platform;
    // The detached thread keeps a raw pointer to the platform. A failure to start is only logged,
    // and construction goes on.
    if (!platform.StartDetached([repairing] { repairing->RepairAbandonedSession(); })) {
      LogMessage("Warning: no thread to repair an abandoned session");
    }
  }
  LogMessage("Plugin initialized");
}

// Order matters: the state is closed first, then the delegate (which captures this) is removed,
// then the method handler, then the event channel.
StrellanPlugin::~StrellanPlugin() {
  // Workers may outlive this object: they keep the state, which is closed here.
  state_->Close();
  if (registrar_ != nullptr && window_proc_delegate_id_ != 0) {
    registrar_->UnregisterTopLevelWindowProcDelegate(window_proc_delegate_id_);
    window_proc_delegate_id_ = 0;
  }
  // The constructor's channel object is already gone, so a temporary channel on the same messenger
  // and name is used to replace the registered handler.
  if (registrar_ != nullptr) {
    // Calls that still come must not reach a destroyed plugin.
    flutter::MethodChannel<flutter::EncodableValue>(registrar_->messenger(), "strellan",
                                                    &flutter::StandardMethodCodec::GetInstance())
        .SetMethodCallHandler(nullptr);
  }
  event_channel_.reset();
}

void StrellanPlugin::LogMessage(const std::string& message) { state_->LogMessage(message); }

void StrellanPlugin::RunOnUIThread(std::function<void()> callback) { state_->RunOnUIThread(std::move(callback)); }

// Returns nullopt for every other message so the window handles it as usual; returning 0 marks our
// message as handled.
std::optional<LRESULT> StrellanPlugin::HandleWindowMessage(HWND, UINT message, WPARAM, LPARAM) {
  // The zero check comes first because message 0 is WM_NULL: after a failed registration, WM_NULL
  // would otherwise trigger a drain.
  if (ui_callback_message_ == 0 || message != ui_callback_message_) return std::nullopt;
  // Drain receives a callback that only logs the task count it reports.
  state_->ui_tasks().Drain([this, message](std::size_t count) {
    LogMessage("Window proc delegate called for message " + std::to_string(message) + ", executing " +
               std::to_string(count) + " tasks");
  });
  return 0;
}

}  // namespace varnel::plugin

// C entry point: it maps the engine's registrar handle to its C++ PluginRegistrarWindows wrapper.
void StrellanPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  varnel::plugin::StrellanPlugin::RegisterWithRegistrar(
      flutter::PluginRegistrarManager::GetInstance()->GetRegistrar<flutter::PluginRegistrarWindows>(registrar));
}

// The static_cast is unchecked: callers must pass a registrar that really is a
// PluginRegistrarWindows.
void StrellanPluginRegisterWithRegistrar(flutter::PluginRegistrar* registrar) {
  varnel::plugin::StrellanPlugin::RegisterWithRegistrar(static_cast<flutter::PluginRegistrarWindows*>(registrar));
}
