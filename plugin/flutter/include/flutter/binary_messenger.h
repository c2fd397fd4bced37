#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// Replies to a message with bytes (null and 0 for an empty reply).
typedef std::function<void(const uint8_t* reply, size_t reply_size)> BinaryReply;
// Handles one message on a channel; the reply may be sent later, once.
typedef std::function<void(const uint8_t* message, size_t message_size, BinaryReply reply)> BinaryMessageHandler;

// Sends bytes to the Dart side on a named channel and takes the bytes it sends.
class BinaryMessenger {
 public:
  virtual ~BinaryMessenger() = default;
  virtual void Send(const std::string& channel, const uint8_t* message, size_t message_size,
                    BinaryReply reply = nullptr) const = 0;
  // A null handler removes the channel's handler.
  virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace flutter
