/*
 * Declares the concrete messenger and texture registrar that wrap the engine's C handles; each is
 * built from a single handle and cannot be copied. The messenger keeps its handlers in a map keyed
 * by channel name. The texture registrar holds only its handle.
 */
#pragma once
// The wrapper's own implementations of its interfaces over the engine's C handles. Not
// part of the public headers.
#include <flutter_messenger.h>
#include <flutter_texture_registrar.h>

#include <map>
#include <string>

#include "flutter/binary_messenger.h"
#include "flutter/texture_registrar.h"

namespace flutter {

class BinaryMessengerImpl : public BinaryMessenger {
 public:
  explicit BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger);
  ~BinaryMessengerImpl() override;
  BinaryMessengerImpl(const BinaryMessengerImpl&) = delete;
  BinaryMessengerImpl& operator=(const BinaryMessengerImpl&) = delete;

  void Send(const std::string& channel, const uint8_t* message, size_t message_size,
            BinaryReply reply) const override;
  void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

 private:
  // Handle given at construction; Send and SetMessageHandler are declared against it.
  FlutterDesktopMessengerRef messenger_;
  // What the engine's callbacks point at, per channel.
  std::map<std::string, BinaryMessageHandler> handlers_;
};

// Wraps the engine's texture registrar handle behind the TextureRegistrar interface.
class TextureRegistrarImpl : public TextureRegistrar {
 public:
  explicit TextureRegistrarImpl(FlutterDesktopTextureRegistrarRef texture_registrar_ref);
  ~TextureRegistrarImpl() override;
  TextureRegistrarImpl(const TextureRegistrarImpl&) = delete;
  TextureRegistrarImpl& operator=(const TextureRegistrarImpl&) = delete;

  int64_t RegisterTexture(TextureVariant* texture) override;
  bool MarkTextureFrameAvailable(int64_t texture_id) override;
  void UnregisterTexture(int64_t texture_id, std::function<void()> callback) override;
  // The overload without a callback reports its outcome as a bool instead of calling back.
  bool UnregisterTexture(int64_t texture_id) override;

 private:
  FlutterDesktopTextureRegistrarRef texture_registrar_ref_;
};

}  // namespace flutter
