/*
 * Sends method calls on one channel through a messenger, and receives them through a handler. The
 * codec turns calls into bytes, and reply envelopes back into results. InvokeMethod encodes a call
 * and, when a result is given, routes the reply bytes into it. SetMethodCallHandler decodes each
 * incoming message and hands the handler an EngineMethodResult that encodes its answer into the
 * reply. The channel keeps raw messenger and codec pointers, and the codec pointer is also
 * captured by installed handlers and pending replies, so the codec must outlive all of them.
 */
#pragma once
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "engine_method_result.h"
#include "method_call.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

template <typename T>
using MethodCallHandler = std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

// Method calls on a named channel, both ways.
template <typename T>
class MethodChannel {
 public:
  MethodChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~MethodChannel() = default;
  MethodChannel(const MethodChannel&) = delete;
  MethodChannel& operator=(const MethodChannel&) = delete;

  void InvokeMethod(const std::string& method, std::unique_ptr<T> arguments,
                    std::unique_ptr<MethodResult<T>> result = nullptr) {
    const MethodCall<T> call(method, std::move(arguments));
    const std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeMethodCall(call);
    // Without a result, the call is sent with no reply callback, so any answer is dropped.
    if (!result) {
      messenger_->Send(name_, message->data(), message->size(), nullptr);
      return;
    }
    // std::function needs a copyable callable, so the unique_ptr becomes a shared_ptr. The lambda
    // captures the codec rather than this, so it does not depend on the channel still existing.
    std::shared_ptr<MethodResult<T>> shared(std::move(result));
    const MethodCodec<T>* codec = codec_;
    messenger_->Send(name_, message->data(), message->size(), [shared, codec](const uint8_t* reply, size_t size) {
      // An empty reply is taken to mean nothing answered the call on the other side, and it is
      // reported as NotImplemented.
      if (size == 0) {
        shared->NotImplemented();
        return;
      }
      codec->DecodeAndProcessResponseEnvelope(reply, size, shared.get());
    });
  }

  // A null handler stops handling calls on the channel.
  void SetMethodCallHandler(MethodCallHandler<T> handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    const MethodCodec<T>* codec = codec_;
    const std::string name = name_;
    messenger_->SetMessageHandler(
        name_, [handler, codec, name](const uint8_t* message, size_t size, BinaryReply reply) {
          // The result is built before decoding, so even an undecodable call still gets a
          // NotImplemented reply.
          auto result = std::make_unique<EngineMethodResult<T>>(std::move(reply), codec);
          std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, size);
          if (!call) {
            std::cerr << "Unable to decode a method call on channel " << name << std::endl;
            result->NotImplemented();
            return;
          }
          handler(*call, std::move(result));
        });
  }

 private:
  BinaryMessenger* messenger_;
  std::string name_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
