// The wrapper's messenger and texture registrar over the engine's C interface.
#include "core_implementations.h"

#include <iostream>
#include <utility>

namespace flutter {
namespace {

// Owns a reply until the engine delivers it.
void ForwardToReply(const uint8_t* data, size_t data_size, void* user_data) {
  // Takes back ownership of the heap copy made in Send, so the reply is deleted right after it
  // runs.
  std::unique_ptr<BinaryReply> reply(static_cast<BinaryReply*>(user_data));
  (*reply)(data, data_size);
}

void ForwardToHandler(FlutterDesktopMessengerRef messenger, const FlutterDesktopMessage* message, void* user_data) {
  // user_data is the function stored in handlers_ by SetMessageHandler; it is called in place, not
  // copied.
  const auto* handler = static_cast<const BinaryMessageHandler*>(user_data);
  const FlutterDesktopMessageResponseHandle* response_handle = message->response_handle;
  // The messenger and response handle are captured by value, so the reply can be called after this
  // function returns, to answer asynchronously.
  BinaryReply reply = [messenger, response_handle](const uint8_t* reply_data, size_t reply_size) {
    if (response_handle == nullptr) {
      std::cerr << "Error: Response can be set only once. Ignoring duplicate response." << std::endl;
      return;
    }
    FlutterDesktopMessengerSendResponse(messenger, response_handle, reply_data, reply_size);
  };
  (*handler)(message->message, message->message_size, std::move(reply));
}

}  // namespace

BinaryMessengerImpl::BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger) : messenger_(core_messenger) {}

BinaryMessengerImpl::~BinaryMessengerImpl() {
  // The engine must not call into handlers that go with this object.
  for (const auto& entry : handlers_) {
    // The engine holds pointers into handlers_, so each callback is detached before the map is
    // destroyed along with this object.
    FlutterDesktopMessengerSetCallback(messenger_, entry.first.c_str(), nullptr, nullptr);
  }
}

void BinaryMessengerImpl::Send(const std::string& channel, const uint8_t* message, size_t message_size,
                               BinaryReply reply) const {
  if (!reply) {
    FlutterDesktopMessengerSend(messenger_, channel.c_str(), message, message_size);
    return;
  }
  // The heap copy travels through the engine as user data. If the send fails, the unique_ptr frees
  // it here and the reply is never called.
  auto captured = std::make_unique<BinaryReply>(std::move(reply));
  if (FlutterDesktopMessengerSendWithReply(messenger_, channel.c_str(), message, message_size, ForwardToReply,
                                           captured.get())) {
    captured.release();  // the engine hands it back to ForwardToReply
  } else {
    std::cerr << "Failed to send message on channel " << channel << std::endl;
  }
}

void BinaryMessengerImpl::SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) {
  if (!handler) {
    // The engine's callback is detached before the stored function is erased, so the engine never
    // keeps a pointer to a freed map entry.
    FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), nullptr, nullptr);
    handlers_.erase(channel);
    return;
  }
  // The map's node is stable until the next change of this channel's handler.
  BinaryMessageHandler& stored = handlers_[channel];
  stored = std::move(handler);
  // For a channel that is registered again, the same node is reused, so the address given to the
  // engine stays the same.
  FlutterDesktopMessengerSetCallback(messenger_, channel.c_str(), ForwardToHandler, &stored);
}

TextureRegistrarImpl::TextureRegistrarImpl(FlutterDesktopTextureRegistrarRef texture_registrar_ref)
    : texture_registrar_ref_(texture_registrar_ref) {}

TextureRegistrarImpl::~TextureRegistrarImpl() = default;

// The engine receives pointers into the caller's variant as user data, so the variant must stay
// alive and in place while the texture is registered.
int64_t TextureRegistrarImpl::RegisterTexture(TextureVariant* texture) {
  // Zero-initialised so that every config field this function does not set stays zero.
  FlutterDesktopTextureInfo info = {};
  if (auto* pixel_buffer = std::get_if<PixelBufferTexture>(texture)) {
    info.type = kFlutterDesktopPixelBufferTexture;
    info.pixel_buffer_config.user_data = pixel_buffer;
    // A captureless lambda converts to a plain function pointer, which is what the C callback
    // field requires.
    info.pixel_buffer_config.callback = [](size_t width, size_t height,
                                           void* user_data) -> const FlutterDesktopPixelBuffer* {
      return static_cast<PixelBufferTexture*>(user_data)->copy_buffer_callback()(width, height);
    };
  } else if (auto* gpu_surface = std::get_if<GpuSurfaceTexture>(texture)) {
    info.type = kFlutterDesktopGpuSurfaceTexture;
    info.gpu_surface_config.struct_size = sizeof(FlutterDesktopGpuSurfaceTextureConfig);
    info.gpu_surface_config.type = gpu_surface->surface_type();
    info.gpu_surface_config.user_data = gpu_surface;
    info.gpu_surface_config.callback = [](size_t width, size_t height,
                                          void* user_data) -> const FlutterDesktopGpuSurfaceDescriptor* {
      return static_cast<GpuSurfaceTexture*>(user_data)->obtain_descriptor_callback()(width, height);
    };
  } else {
    // This branch is reached only when the variant holds neither alternative, which means it is
    // valueless after an exception during assignment.
    return -1;
  }
  return FlutterDesktopTextureRegistrarRegisterExternalTexture(texture_registrar_ref_, &info);
}

bool TextureRegistrarImpl::MarkTextureFrameAvailable(int64_t texture_id) {
  return FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(texture_registrar_ref_, texture_id);
}

void TextureRegistrarImpl::UnregisterTexture(int64_t texture_id, std::function<void()> callback) {
  // The heap copy is owned by the engine until its callback runs. The callback takes it back and
  // deletes it, so even an empty callback is freed.
  auto* captured = new std::function<void()>(std::move(callback));
  FlutterDesktopTextureRegistrarUnregisterExternalTexture(
      texture_registrar_ref_, texture_id,
      [](void* user_data) {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(user_data));
        if (*done) (*done)();
      },
      captured);
}

bool TextureRegistrarImpl::UnregisterTexture(int64_t texture_id) {
  // Passes an empty function, so only the allocation goes through the engine. The return value is
  // always true, whatever the engine does.
  UnregisterTexture(texture_id, nullptr);
  return true;
}

}  // namespace flutter
