// The engine's C interface over a host's C++ messenger. Each incoming message gets a
// response handle that owns the host's reply until the plugin answers.
#include "compat_engine.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// Wraps the host's messenger; with a null host every send returns false, SetCallback does nothing
// and IsAvailable is false.
struct FlutterDesktopMessenger {
  flutter::BinaryMessenger* host = nullptr;
};

// Owns the host's reply for one incoming message; made by SetCallback's handler and deleted by
// SendResponse.
struct _FlutterPlatformMessageResponseHandle {
  flutter::BinaryReply reply;
};

struct FlutterDesktopView {
  HWND window = nullptr;
};

struct FlutterDesktopTextureRegistrar {};

// Lives from FlutterCompatRegistrarCreate until FlutterCompatRegistrarFree; messenger, view and
// textures are embedded, so the refs handed out point into it and die with it.
struct FlutterDesktopPluginRegistrar {
  FlutterDesktopMessenger messenger;
  FlutterDesktopView view;
  bool has_view = false;
  FlutterDesktopTextureRegistrar textures;
  std::mutex mutex;  // guards what follows
  std::vector<std::pair<FlutterDesktopWindowProcCallback, void*>> delegates;
  FlutterDesktopOnPluginRegistrarDestroyed destruction_handler = nullptr;
  // Set by the first ShutDown, so the destruction handler runs at most once.
  bool shut_down = false;
};

extern "C" {

bool FlutterDesktopMessengerSend(FlutterDesktopMessengerRef messenger, const char* channel, const uint8_t* message,
                                 const size_t message_size) {
  if (messenger == nullptr || messenger->host == nullptr || channel == nullptr) return false;
  // No reply wanted: the host gets a null BinaryReply.
  messenger->host->Send(channel, message, message_size, nullptr);
  return true;
}

bool FlutterDesktopMessengerSendWithReply(FlutterDesktopMessengerRef messenger, const char* channel,
                                          const uint8_t* message, const size_t message_size,
                                          const FlutterDesktopBinaryReply reply, void* user_data) {
  if (messenger == nullptr || messenger->host == nullptr || channel == nullptr) return false;
  flutter::BinaryReply forward;
  // A null C reply leaves forward empty, so the host is told no reply is wanted; otherwise the
  // lambda carries user_data through to the C callback.
  if (reply != nullptr) {
    forward = [reply, user_data](const uint8_t* data, size_t size) { reply(data, size, user_data); };
  }
  messenger->host->Send(channel, message, message_size, std::move(forward));
  return true;
}

void FlutterDesktopMessengerSendResponse(FlutterDesktopMessengerRef, const FlutterDesktopMessageResponseHandle* handle,
                                         const uint8_t* data, size_t data_length) {
  // The handle is spent by its response, as the engine's is.
  std::unique_ptr<FlutterDesktopMessageResponseHandle> owned(const_cast<FlutterDesktopMessageResponseHandle*>(handle));
  // A null handle frees and sends nothing; a handle whose reply is empty is freed without
  // answering.
  if (owned && owned->reply) owned->reply(data, data_length);
}

void FlutterDesktopMessengerSetCallback(FlutterDesktopMessengerRef messenger, const char* channel,
                                        FlutterDesktopMessageCallback callback, void* user_data) {
  if (messenger == nullptr || messenger->host == nullptr || channel == nullptr) return;
  if (callback == nullptr) {
    // A null callback clears the channel's handler in the host.
    messenger->host->SetMessageHandler(channel, nullptr);
    return;
  }
  // Copied so message.channel stays valid on every later call, after the caller's string is gone.
  const std::string name = channel;
  messenger->host->SetMessageHandler(
      channel, [messenger, callback, user_data, name](const uint8_t* data, size_t size, flutter::BinaryReply reply) {
        // A fresh handle per message, freed only when the plugin passes it to SendResponse.
        auto* handle = new FlutterDesktopMessageResponseHandle{std::move(reply)};
        const FlutterDesktopMessage message{sizeof(FlutterDesktopMessage), name.c_str(), data, size, handle};
        callback(messenger, &message, user_data);
      });
}

// References and locks are no-ops: the messenger lives inside its registrar and is never counted.
FlutterDesktopMessengerRef FlutterDesktopMessengerAddRef(FlutterDesktopMessengerRef messenger) { return messenger; }
void FlutterDesktopMessengerRelease(FlutterDesktopMessengerRef) {}
bool FlutterDesktopMessengerIsAvailable(FlutterDesktopMessengerRef messenger) {
  return messenger != nullptr && messenger->host != nullptr;
}
FlutterDesktopMessengerRef FlutterDesktopMessengerLock(FlutterDesktopMessengerRef messenger) { return messenger; }
void FlutterDesktopMessengerUnlock(FlutterDesktopMessengerRef) {}

FlutterDesktopMessengerRef FlutterDesktopPluginRegistrarGetMessenger(FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->messenger;
}

FlutterDesktopTextureRegistrarRef FlutterDesktopRegistrarGetTextureRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  return &registrar->textures;
}

void FlutterDesktopPluginRegistrarSetDestructionHandler(FlutterDesktopPluginRegistrarRef registrar,
                                                        FlutterDesktopOnPluginRegistrarDestroyed callback) {
  std::lock_guard<std::mutex> lock(registrar->mutex);
  registrar->destruction_handler = callback;
}

// The test hosts draw nothing: no texture is ever accepted.
int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(FlutterDesktopTextureRegistrarRef,
                                                              const FlutterDesktopTextureInfo*) {
  return -1;
}
void FlutterDesktopTextureRegistrarUnregisterExternalTexture(FlutterDesktopTextureRegistrarRef, int64_t,
                                                             void (*callback)(void*), void* user_data) {
  // Unregistering still reports completion at once through the callback, since nothing was
  // registered.
  if (callback != nullptr) callback(user_data);
}
bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(FlutterDesktopTextureRegistrarRef, int64_t) {
  return false;
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar) {
  // Null when the registrar was created without a window.
  return registrar->has_view ? &registrar->view : nullptr;
}

FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetViewById(FlutterDesktopPluginRegistrarRef registrar,
                                                              FlutterDesktopViewId view_id) {
  // Only view id 0 names the single view.
  return view_id == 0 ? FlutterDesktopPluginRegistrarGetView(registrar) : nullptr;
}

// view must be non-null; GetView returns null when there is no window.
HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view) { return view->window; }

IDXGIAdapter* FlutterDesktopViewGetGraphicsAdapter(FlutterDesktopViewRef) { return nullptr; }

void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                     FlutterDesktopWindowProcCallback delegate,
                                                                     void* user_data) {
  std::lock_guard<std::mutex> lock(registrar->mutex);
  // The same delegate may be added twice; each entry is offered the message.
  registrar->delegates.emplace_back(delegate, user_data);
}

void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(FlutterDesktopPluginRegistrarRef registrar,
                                                                       FlutterDesktopWindowProcCallback delegate) {
  std::lock_guard<std::mutex> lock(registrar->mutex);
  auto& delegates = registrar->delegates;
  // Removes every entry with this callback, whatever its user_data.
  delegates.erase(std::remove_if(delegates.begin(), delegates.end(),
                                 [delegate](const auto& entry) { return entry.first == delegate; }),
                  delegates.end());
}

FlutterDesktopPluginRegistrarRef FlutterCompatRegistrarCreate(flutter::BinaryMessenger* messenger, HWND view_window) {
  // Owned by the caller until FlutterCompatRegistrarFree; it starts with no destruction handler
  // and no delegates.
  auto* registrar = new FlutterDesktopPluginRegistrar();
  registrar->messenger.host = messenger;
  registrar->view.window = view_window;
  registrar->has_view = view_window != nullptr;
  return registrar;
}

bool FlutterCompatRegistrarDispatchTopLevelMessage(FlutterDesktopPluginRegistrarRef registrar, HWND hwnd,
                                                   UINT message, WPARAM wparam, LPARAM lparam, LRESULT* result) {
  // A delegate may unregister itself or others while it runs.
  std::vector<std::pair<FlutterDesktopWindowProcCallback, void*>> delegates;
  {
    std::lock_guard<std::mutex> lock(registrar->mutex);
    // Copied under the lock and called outside it, so registering or unregistering from a delegate
    // neither deadlocks nor invalidates the loop; a delegate removed during this dispatch may
    // still be called this time.
    delegates = registrar->delegates;
  }
  for (const auto& entry : delegates) {
    // The first delegate that returns true wins: with A then B registered, when A answers, B never
    // sees the message.
    if (entry.first(hwnd, message, wparam, lparam, entry.second, result)) return true;
  }
  return false;
}

int FlutterCompatRegistrarDelegateCount(FlutterDesktopPluginRegistrarRef registrar) {
  std::lock_guard<std::mutex> lock(registrar->mutex);
  return static_cast<int>(registrar->delegates.size());
}

void FlutterCompatRegistrarShutDown(FlutterDesktopPluginRegistrarRef registrar) {
  FlutterDesktopOnPluginRegistrarDestroyed handler = nullptr;
  {
    std::lock_guard<std::mutex> lock(registrar->mutex);
    // A second ShutDown returns here, so the handler runs at most once even when HostRegistrar's
    // destructor calls it again.
    if (registrar->shut_down) return;
    registrar->shut_down = true;
    handler = registrar->destruction_handler;
  }
  // Called outside the lock, so the handler may call back into this registrar, for example to
  // unregister delegates.
  if (handler != nullptr) handler(registrar);
}

// Frees without running the destruction handler; call ShutDown first, as HostRegistrar's
// destructor does.
void FlutterCompatRegistrarFree(FlutterDesktopPluginRegistrarRef registrar) { delete registrar; }

}  // extern "C"
