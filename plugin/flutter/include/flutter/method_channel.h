#pragma once
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "method_call.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

template <typename T>
using MethodCallHandler = std::function<void(const MethodCall<T>& call, std::unique_ptr<MethodResult<T>> result)>;

namespace internal {

// The reply to one incoming call, in the channel's codec; a result dropped without an
// answer replies empty, as "not implemented", so the Dart side never waits forever.
template <typename T>
class ReplyingMethodResult : public MethodResult<T> {
 public:
  ReplyingMethodResult(BinaryReply reply, const MethodCodec<T>* codec) : reply_(std::move(reply)), codec_(codec) {}
  ~ReplyingMethodResult() override {
    if (reply_) {
      std::cerr << "Warning: a method call got no reply; answering not implemented" << std::endl;
      reply_(nullptr, 0);
    }
  }

 protected:
  void SuccessInternal(const T* result) override { Send(codec_->EncodeSuccessEnvelope(result)); }
  void ErrorInternal(const std::string& code, const std::string& message, const T* details) override {
    Send(codec_->EncodeErrorEnvelope(code, message, details));
  }
  void NotImplementedInternal() override {
    if (!reply_) return;
    BinaryReply reply = std::move(reply_);
    reply_ = nullptr;
    reply(nullptr, 0);
  }

 private:
  void Send(std::unique_ptr<std::vector<uint8_t>> envelope) {
    if (!reply_) {
      std::cerr << "Error: a method call was answered twice" << std::endl;
      return;
    }
    BinaryReply reply = std::move(reply_);
    reply_ = nullptr;
    reply(envelope->data(), envelope->size());
  }
  BinaryReply reply_;
  const MethodCodec<T>* codec_;
};

}  // namespace internal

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
    if (!result) {
      messenger_->Send(name_, message->data(), message->size(), nullptr);
      return;
    }
    std::shared_ptr<MethodResult<T>> shared(std::move(result));
    const MethodCodec<T>* codec = codec_;
    messenger_->Send(name_, message->data(), message->size(), [shared, codec](const uint8_t* reply, size_t size) {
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
          auto result = std::make_unique<internal::ReplyingMethodResult<T>>(std::move(reply), codec);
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
