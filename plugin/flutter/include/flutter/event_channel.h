/*
 * Connects a StreamHandler to a named channel on which the Dart side sends "listen" and "cancel"
 * method calls. SetStreamHandler installs a binary handler on the messenger that decodes each
 * call, drives the handler's OnListen or OnCancel, and answers with a success or error envelope.
 * On listen it creates a Sink that sends events back on the same channel name through the
 * messenger. Whether a stream is active is held in a shared flag captured by that handler, not in
 * the channel object.
 */
#pragma once
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "binary_messenger.h"
#include "event_sink.h"
#include "event_stream_handler.h"
#include "method_codec.h"

namespace flutter {

// A stream of events to the Dart side; its "listen" and "cancel" calls reach the handler.
template <typename T>
class EventChannel {
 public:
  // Keeps pointers to the messenger and codec; the name is copied.
  EventChannel(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~EventChannel() = default;
  EventChannel(const EventChannel&) = delete;
  EventChannel& operator=(const EventChannel&) = delete;

  // A null handler stops handling the channel.
  void SetStreamHandler(std::unique_ptr<StreamHandler<T>> handler) {
    // A null handler removes the channel's handler from the messenger.
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    // Shared with the messenger's handler, which outlives this object.
    std::shared_ptr<StreamHandler<T>> shared(std::move(handler));
    // Copies the members so the installed handler doesn't depend on this object.
    BinaryMessenger* messenger = messenger_;
    const std::string name = name_;
    const MethodCodec<T>* codec = codec_;
    // True while a stream is active; shared between copies of the handler so each call sees the
    // same state.
    auto listening = std::make_shared<bool>(false);
    messenger_->SetMessageHandler(
        name_, [shared, messenger, name, codec, listening](const uint8_t* message, size_t size, BinaryReply reply) {
          // Each incoming message is decoded as a method call on the channel.
          std::unique_ptr<MethodCall<T>> call = codec->DecodeMethodCall(message, size);
          // A message that doesn't decode is answered empty at once.
          if (!call) {
            std::cerr << "Unable to decode a message on event channel " << name << std::endl;
            reply(nullptr, 0);
            return;
          }
          std::unique_ptr<std::vector<uint8_t>> answer;
          if (call->method_name() == "listen") {
            // A second listen ends the first stream.
            if (*listening) shared->OnCancel(nullptr);
            *listening = true;
            // Each listen gets a new Sink, whose ownership passes to the stream handler.
            auto sink = std::make_unique<Sink>(messenger, name, codec);
            std::unique_ptr<StreamHandlerError<T>> error = shared->OnListen(call->arguments(), std::move(sink));
            // A null error from OnListen means success; otherwise its code, message and details
            // become an error envelope.
            answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                        error->error_details.get())
                           : codec->EncodeSuccessEnvelope();
          } else if (call->method_name() == "cancel") {
            // Cancel without a listen answers an error envelope and leaves OnCancel uncalled.
            if (!*listening) {
              answer = codec->EncodeErrorEnvelope("error", "No active stream to cancel");
            } else {
              *listening = false;
              std::unique_ptr<StreamHandlerError<T>> error = shared->OnCancel(call->arguments());
              answer = error ? codec->EncodeErrorEnvelope(error->error_code, error->error_message,
                                                          error->error_details.get())
                             : codec->EncodeSuccessEnvelope();
            }
          } else {
            // Any other method gets an empty answer, meaning "not implemented".
            reply(nullptr, 0);
            return;
          }
          // Sends the encoded envelope from listen or cancel.
          reply(answer->data(), answer->size());
        });
  }

 private:
  // Events as success or error envelopes; the end of the stream as an empty message.
  class Sink : public EventSink<T> {
   public:
    // Copies the channel name and keeps the messenger and codec pointers, so the sink works after
    // the channel object is gone.
    Sink(BinaryMessenger* messenger, const std::string& name, const MethodCodec<T>* codec)
        : messenger_(messenger), name_(name), codec_(codec) {}

   protected:
    // A null event still sends a success envelope, encoded by the codec.
    void SuccessInternal(const T* event = nullptr) override {
      const std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeSuccessEnvelope(event);
      messenger_->Send(name_, message->data(), message->size());
    }
    void ErrorInternal(const std::string& code, const std::string& text, const T* details) override {
      const std::unique_ptr<std::vector<uint8_t>> message = codec_->EncodeErrorEnvelope(code, text, details);
      messenger_->Send(name_, message->data(), message->size());
    }
    // End of stream is sent as an empty message: null data, zero size.
    void EndOfStreamInternal() override { messenger_->Send(name_, nullptr, 0); }

   private:
    BinaryMessenger* messenger_;
    std::string name_;
    const MethodCodec<T>* codec_;
  };

  // Not owned; used when the handler is installed or removed.
  BinaryMessenger* messenger_;
  std::string name_;
  // Not owned; handed to the installed handler and to each Sink.
  const MethodCodec<T>* codec_;
};

}  // namespace flutter
