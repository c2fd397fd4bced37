/*
 * Builds the message and method codecs on a StandardCodecSerializer, reading from and writing to
 * byte buffers. GetInstance keeps one codec per serializer in a map guarded by a mutex, and uses
 * the shared default serializer when given null. Decoding turns truncation, unknown tags and
 * leftover bytes into a null result or false instead of letting an exception escape. A method call
 * is a name string followed by its arguments. A response envelope starts with a flag byte: 0 is
 * followed by one value, 1 by an error code, a message and details.
 */
#include <map>
#include <mutex>
#include <stdexcept>

#include "byte_buffer_streams.h"
#include "flutter/standard_message_codec.h"
#include "flutter/standard_method_codec.h"

namespace flutter {

using internal::BufferReader;
using internal::BufferWriter;
using internal::Truncated;

StandardMessageCodec::StandardMessageCodec(const StandardCodecSerializer* serializer) : serializer_(serializer) {}
StandardMessageCodec::~StandardMessageCodec() = default;

const StandardMessageCodec& StandardMessageCodec::GetInstance(const StandardCodecSerializer* serializer) {
  if (serializer == nullptr) serializer = &StandardCodecSerializer::GetInstance();
  // The map and mutex are allocated once and never freed, so references handed out stay valid
  // during static destruction.
  static std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMessageCodec>>* const instances =
      new std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMessageCodec>>();
  static std::mutex* const mutex = new std::mutex();
  std::lock_guard<std::mutex> lock(*mutex);
  // operator[] adds an empty slot the first time a serializer is seen; it is filled on the next
  // line, so later callers get the same codec.
  std::unique_ptr<StandardMessageCodec>& instance = (*instances)[serializer];
  if (!instance) instance.reset(new StandardMessageCodec(serializer));
  return *instance;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(const uint8_t* binary_message,
                                                                            const size_t message_size) const {
  // A null pointer is accepted only with size zero.
  if (binary_message == nullptr && message_size != 0) return nullptr;
  BufferReader reader(binary_message, message_size);
  try {
    auto value = std::make_unique<EncodableValue>(serializer_->ReadValue(&reader));
    // Bytes left over after one complete value make the whole message invalid.
    return reader.AtEnd() ? std::move(value) : nullptr;
  } catch (const Truncated&) {
  } catch (const std::invalid_argument&) {
  }
  return nullptr;
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(const EncodableValue& message) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  BufferWriter writer(bytes.get());
  serializer_->WriteValue(message, &writer);
  // Write errors, such as the throw for a custom value, are not caught here and reach the caller.
  return bytes;
}

StandardMethodCodec::StandardMethodCodec(const StandardCodecSerializer* serializer) : serializer_(serializer) {}
StandardMethodCodec::~StandardMethodCodec() = default;

const StandardMethodCodec& StandardMethodCodec::GetInstance(const StandardCodecSerializer* serializer) {
  if (serializer == nullptr) serializer = &StandardCodecSerializer::GetInstance();
  static std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMethodCodec>>* const instances =
      new std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMethodCodec>>();
  static std::mutex* const mutex = new std::mutex();
  std::lock_guard<std::mutex> lock(*mutex);
  std::unique_ptr<StandardMethodCodec>& instance = (*instances)[serializer];
  if (!instance) instance.reset(new StandardMethodCodec(serializer));
  return *instance;
}

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(const uint8_t* message,
                                                                                          size_t message_size) const {
  if (message == nullptr && message_size != 0) return nullptr;
  BufferReader reader(message, message_size);
  try {
    const EncodableValue name = serializer_->ReadValue(&reader);
    const std::string* method = std::get_if<std::string>(&name);
    // The first value must be a string; any other type rejects the call.
    if (method == nullptr) return nullptr;
    auto arguments = std::make_unique<EncodableValue>(serializer_->ReadValue(&reader));
    if (!reader.AtEnd()) return nullptr;
    return std::make_unique<MethodCall<EncodableValue>>(*method, std::move(arguments));
  } catch (const Truncated&) {
  } catch (const std::invalid_argument&) {
  }
  return nullptr;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  BufferWriter writer(bytes.get());
  serializer_->WriteValue(EncodableValue(method_call.method_name()), &writer);
  // Missing arguments are encoded as null, so the decoder always finds a second value.
  serializer_->WriteValue(method_call.arguments() ? *method_call.arguments() : EncodableValue(), &writer);
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  BufferWriter writer(bytes.get());
  // Flag 0 marks a success envelope.
  writer.WriteByte(0);
  serializer_->WriteValue(result ? *result : EncodableValue(), &writer);
  return bytes;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message, const EncodableValue* details) const {
  auto bytes = std::make_unique<std::vector<uint8_t>>();
  BufferWriter writer(bytes.get());
  // Flag 1 marks an error envelope; code, message and details follow.
  writer.WriteByte(1);
  serializer_->WriteValue(EncodableValue(error_code), &writer);
  // An empty message goes as null, which Dart shows as no message.
  serializer_->WriteValue(error_message.empty() ? EncodableValue() : EncodableValue(error_message), &writer);
  serializer_->WriteValue(details ? *details : EncodableValue(), &writer);
  return bytes;
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(const uint8_t* response, size_t response_size,
                                                                   MethodResult<EncodableValue>* result) const {
  // Unlike message decoding, an empty response is rejected outright.
  if (response == nullptr || response_size == 0) return false;
  BufferReader reader(response, response_size);
  try {
    const uint8_t flag = reader.ReadByte();
    if (flag == 0) {
      const EncodableValue value = serializer_->ReadValue(&reader);
      if (!reader.AtEnd()) return false;
      // A null payload becomes Success() with no value rather than a success carrying null.
      if (value.IsNull()) {
        result->Success();
      } else {
        result->Success(value);
      }
      return true;
    }
    if (flag != 1) return false;
    const EncodableValue code = serializer_->ReadValue(&reader);
    const EncodableValue message = serializer_->ReadValue(&reader);
    const EncodableValue details = serializer_->ReadValue(&reader);
    // Dart may append a stack trace.
    if (!reader.AtEnd()) serializer_->ReadValue(&reader);
    // At most one extra value is tolerated; anything after it fails the decode.
    if (!reader.AtEnd()) return false;
    const std::string* code_text = std::get_if<std::string>(&code);
    const std::string* message_text = std::get_if<std::string>(&message);
    // The code must be text. The message may be text or null, and a null message is passed on as
    // an empty string.
    if (code_text == nullptr || (message_text == nullptr && !message.IsNull())) return false;
    // Null details select the two-argument Error.
    if (details.IsNull()) {
      result->Error(*code_text, message_text ? *message_text : std::string());
    } else {
      result->Error(*code_text, message_text ? *message_text : std::string(), details);
    }
    return true;
  } catch (const Truncated&) {
  } catch (const std::invalid_argument&) {
  }
  return false;
}

}  // namespace flutter
