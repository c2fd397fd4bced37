#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "encodable_value.h"
#include "message_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// Single values in the same form (the event channel's events are envelopes instead).
class StandardMessageCodec : public MessageCodec<EncodableValue> {
 public:
  static const StandardMessageCodec& GetInstance(const StandardCodecSerializer* serializer = nullptr);
  ~StandardMessageCodec() override;
  StandardMessageCodec(const StandardMessageCodec&) = delete;
  StandardMessageCodec& operator=(const StandardMessageCodec&) = delete;

 protected:
  // Null when the bytes are not exactly one value.
  std::unique_ptr<EncodableValue> DecodeMessageInternal(const uint8_t* binary_message,
                                                        const size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMessageInternal(const EncodableValue& message) const override;

 private:
  explicit StandardMessageCodec(const StandardCodecSerializer* serializer);
  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter
