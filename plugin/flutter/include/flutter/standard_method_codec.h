/*
 * The concrete MethodCodec for EncodableValue, implementing all five hooks with a
 * StandardCodecSerializer that reads and writes each value. Instances cannot be copied or
 * assigned, and outside code obtains them by reference from GetInstance, so channels hold pointers
 * to shared codecs.
 */
#pragma once
#include <map>
#include <memory>

#include "encodable_value.h"
#include "method_codec.h"
#include "standard_codec_serializer.h"

namespace flutter {

// Method calls and envelopes in the standard binary form both sides of a channel speak.
class StandardMethodCodec : public MethodCodec<EncodableValue> {
 public:
  // One instance per serializer, for the life of the process.
  static const StandardMethodCodec& GetInstance(const StandardCodecSerializer* serializer = nullptr);
  ~StandardMethodCodec() override;
  StandardMethodCodec(const StandardMethodCodec&) = delete;
  StandardMethodCodec& operator=(const StandardMethodCodec&) = delete;

 protected:
  // Protected, so only subclasses construct directly and everyone else goes through GetInstance.
  explicit StandardMethodCodec(const StandardCodecSerializer* serializer);
  std::unique_ptr<MethodCall<EncodableValue>> DecodeMethodCallInternal(const uint8_t* message,
                                                                       size_t message_size) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeMethodCallInternal(
      const MethodCall<EncodableValue>& method_call) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeSuccessEnvelopeInternal(const EncodableValue* result) const override;
  std::unique_ptr<std::vector<uint8_t>> EncodeErrorEnvelopeInternal(const std::string& error_code,
                                                                    const std::string& error_message,
                                                                    const EncodableValue* details) const override;
  bool DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                MethodResult<EncodableValue>* result) const override;

 private:
  // Not owned. Because GetInstance keeps a codec for the whole process, the serializer it was
  // given must live that long too.
  const StandardCodecSerializer* serializer_;
};

}  // namespace flutter
