#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encodable_value.h"
#include "standard_codec_serializer.h"

namespace flutter {

// Single values in the same form (the event channel's events are envelopes instead).
class StandardMessageCodec {
 public:
  static const StandardMessageCodec& GetInstance(const StandardCodecSerializer* serializer = nullptr);
  ~StandardMessageCodec();
  StandardMessageCodec(const StandardMessageCodec&) = delete;
  StandardMessageCodec& operator=(const StandardMessageCodec&) = delete;

  // Null when the bytes are not exactly one value.
  std::unique_ptr<EncodableValue> DecodeMessage(const uint8_t* binary_message, size_t message_size) const;
  std::unique_ptr<EncodableValue> DecodeMessage(const std::vector<uint8_t>& message) const {
    return DecodeMessage(message.data(), message.size());
  }
  std::unique_ptr<std::vector<uint8_t>> EncodeMessage(const EncodableValue& message) const;

 private:
  explicit StandardMessageCodec(const StandardCodecSerializer* serializer);
  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter
