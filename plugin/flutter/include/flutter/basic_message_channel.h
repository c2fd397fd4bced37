/*
 * Sends and receives whole messages on one named channel, converting between T and bytes with a
 * MessageCodec. Send encodes a value and hands the bytes to the BinaryMessenger. SetMessageHandler
 * wraps a typed handler in a binary one that decodes each incoming message and encodes the reply.
 * The channel holds only pointers to the messenger and the codec, and the installed handler keeps
 * its own copy of the codec pointer, so both must outlive the channel and any handler it installs.
 */
#pragma once
#include <iostream>
#include <string>
#include <utility>

#include "binary_messenger.h"
#include "message_codec.h"

namespace flutter {

// Declared here so that EncodableValue can serve as the template's default type.
class EncodableValue;

// Answers one message; called at most once.
template <typename T>
using MessageReply = std::function<void(const T& reply)>;

// Handles one message on the channel; the reply may be sent later.
template <typename T>
using MessageHandler = std::function<void(const T& message, const MessageReply<T>& reply)>;

// Single messages on a named channel, both ways, in the channel's codec.
template <typename T = EncodableValue>
class BasicMessageChannel {
 public:
  // Keeps the messenger and codec pointers; the name is copied.
  BasicMessageChannel(BinaryMessenger* messenger, const std::string& name, const MessageCodec<T>* codec)
      : messenger_(messenger), name_(name), codec_(codec) {}
  ~BasicMessageChannel() = default;
  BasicMessageChannel(const BasicMessageChannel&) = delete;
  BasicMessageChannel& operator=(const BasicMessageChannel&) = delete;

  // Encodes the message and sends it without waiting for an answer.
  void Send(const T& message) {
    std::unique_ptr<std::vector<uint8_t>> raw_message = codec_->EncodeMessage(message);
    messenger_->Send(name_, raw_message->data(), raw_message->size());
  }

  // reply receives the answer's raw bytes; they are not decoded through the codec.
  void Send(const T& message, BinaryReply reply) {
    std::unique_ptr<std::vector<uint8_t>> raw_message = codec_->EncodeMessage(message);
    messenger_->Send(name_, raw_message->data(), raw_message->size(), std::move(reply));
  }

  // A null handler stops handling messages on the channel.
  void SetMessageHandler(const MessageHandler<T>& handler) const {
    if (!handler) {
      messenger_->SetMessageHandler(name_, nullptr);
      return;
    }
    // Copies the codec pointer and name so the handler doesn't capture this and still works after
    // the channel object is gone.
    const auto* codec = codec_;
    std::string channel_name = name_;
    BinaryMessageHandler binary_handler = [handler, codec, channel_name](const uint8_t* binary_message,
                                                                          const size_t binary_message_size,
                                                                          const BinaryReply& binary_reply) {
      std::unique_ptr<T> message = codec->DecodeMessage(binary_message, binary_message_size);
      // An undecodable message is answered empty right away, so the sender still gets its answer.
      if (!message) {
        std::cerr << "Unable to decode message on channel " << channel_name << std::endl;
        binary_reply(nullptr, 0);
        return;
      }
      // Encodes the handler's typed answer before passing the bytes to the binary reply.
      MessageReply<T> unencoded_reply = [binary_reply, codec](const T& unencoded_response) {
        auto binary_response = codec->EncodeMessage(unencoded_response);
        binary_reply(binary_response->data(), binary_response->size());
      };
      handler(*message, std::move(unencoded_reply));
    };
    messenger_->SetMessageHandler(name_, std::move(binary_handler));
  }

 private:
  // Not owned; used by Send and SetMessageHandler.
  BinaryMessenger* messenger_;
  std::string name_;
  // Not owned; the installed handler keeps its own copy of this pointer.
  const MessageCodec<T>* codec_;
};

}  // namespace flutter
