#pragma once
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "binary_messenger.h"
#include "method_codec.h"
#include "method_result.h"

namespace flutter {

namespace internal {

// Sends the reply to one incoming message exactly once; a manager destroyed before it
// replied answers empty ("not implemented"), so the Dart side never waits forever.
class ReplyManager {
 public:
  explicit ReplyManager(BinaryReply reply_handler) : reply_handler_(std::move(reply_handler)) {}
  ~ReplyManager() {
    if (reply_handler_) {
      std::cerr << "Warning: Failed to respond to a message. This is a memory leak." << std::endl;
      reply_handler_(nullptr, 0);
    }
  }
  ReplyManager(const ReplyManager&) = delete;
  ReplyManager& operator=(const ReplyManager&) = delete;

  // Empty data answers "not implemented".
  void SendResponseData(const std::vector<uint8_t>* data) {
    if (!reply_handler_) {
      std::cerr << "Error: Only one of Success, Error, or NotImplemented can be called, and it can be called "
                   "exactly once. Ignoring duplicate result."
                << std::endl;
      return;
    }
    BinaryReply reply = std::move(reply_handler_);
    reply_handler_ = nullptr;
    const uint8_t* message = data && !data->empty() ? data->data() : nullptr;
    const size_t message_size = data ? data->size() : 0;
    reply(message, message_size);
  }

 private:
  BinaryReply reply_handler_;
};

}  // namespace internal

// The result of a call from the engine: encodes the answer in the channel's codec.
template <typename T>
class EngineMethodResult : public MethodResult<T> {
 public:
  EngineMethodResult(BinaryReply reply_handler, const MethodCodec<T>* codec)
      : reply_manager_(std::make_unique<internal::ReplyManager>(std::move(reply_handler))), codec_(codec) {}
  ~EngineMethodResult() override = default;

 protected:
  void SuccessInternal(const T* result) override {
    std::unique_ptr<std::vector<uint8_t>> data = codec_->EncodeSuccessEnvelope(result);
    reply_manager_->SendResponseData(data.get());
  }
  void ErrorInternal(const std::string& error_code, const std::string& error_message,
                     const T* error_details) override {
    std::unique_ptr<std::vector<uint8_t>> data = codec_->EncodeErrorEnvelope(error_code, error_message, error_details);
    reply_manager_->SendResponseData(data.get());
  }
  void NotImplementedInternal() override { reply_manager_->SendResponseData(nullptr); }

 private:
  std::unique_ptr<internal::ReplyManager> reply_manager_;
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
