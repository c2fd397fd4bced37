// The standard codec's binary form, as Dart's StandardMessageCodec writes and reads
// it: a type byte per value; sizes in one byte below 254, else 254 and 16 bits or 255
// and 32 bits; numbers little-endian; typed lists and doubles aligned to their element
// size from the start of the message.
#include "flutter/standard_codec_serializer.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace flutter {
namespace {

// The tag written as the first byte of every value. ReadValueOfType dispatches on it, and any
// other byte throws invalid_argument.
enum Type : uint8_t {
  kNull = 0,
  kTrue = 1,
  kFalse = 2,
  kInt32 = 3,
  kInt64 = 4,
  kLargeInt = 5,  // an integer as hexadecimal text, from older senders
  kFloat64 = 6,
  kString = 7,
  kUInt8List = 8,
  kInt32List = 9,
  kInt64List = 10,
  kFloat64List = 11,
  kList = 12,
  kMap = 13,
  kFloat32List = 14,
};

// Skips padding up to the element size, then copies raw bytes into each T, the same layout
// WriteTypedList produces.
template <typename T>
std::vector<T> ReadTypedList(ByteStreamReader* stream, size_t count) {
  stream->ReadAlignment(sizeof(T));
  // Element by element: a count the message cannot hold ends at its end, not in a
  // huge allocation.
  std::vector<T> values;
  for (size_t i = 0; i < count; ++i) {
    T value;
    stream->ReadBytes(reinterpret_cast<uint8_t*>(&value), sizeof value);
    values.push_back(value);
  }
  return values;
}

// Pads to the element size, then writes the vector's memory as is. For example, an Int32List at
// the start of a message has its tag at offset 0 and its size at offset 1, so two pad bytes bring
// the elements to offset 4.
template <typename T>
void WriteTypedList(const std::vector<T>& values, ByteStreamWriter* stream) {
  stream->WriteAlignment(sizeof(T));
  if (!values.empty()) stream->WriteBytes(reinterpret_cast<const uint8_t*>(values.data()), values.size() * sizeof(T));
}

}  // namespace

// Little-endian: bytes[0] is the low byte, so the bytes 2C 01 give 300.
uint16_t ByteStreamReader::ReadInt16() {
  uint8_t bytes[2];
  ReadBytes(bytes, 2);
  return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

int32_t ByteStreamReader::ReadInt32() {
  uint8_t bytes[4];
  ReadBytes(bytes, 4);
  uint32_t value = 0;
  // Walks from the last byte down, so bytes[0] ends up lowest; 01 00 00 00 gives 1.
  for (int i = 3; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int32_t>(value);
}

int64_t ByteStreamReader::ReadInt64() {
  uint8_t bytes[8];
  ReadBytes(bytes, 8);
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
  return static_cast<int64_t>(value);
}

// Takes the eight bytes as the double's bit pattern through memcpy, not as a numeric conversion.
double ByteStreamReader::ReadDouble() {
  const int64_t bits = ReadInt64();
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

void ByteStreamWriter::WriteInt16(int16_t value) {
  const uint16_t bits = static_cast<uint16_t>(value);
  const uint8_t bytes[2] = {static_cast<uint8_t>(bits), static_cast<uint8_t>(bits >> 8)};
  WriteBytes(bytes, 2);
}

void ByteStreamWriter::WriteInt32(int32_t value) {
  const uint32_t bits = static_cast<uint32_t>(value);
  uint8_t bytes[4];
  // Byte i holds bits 8i to 8i+7, so WriteInt32(1) writes 01 00 00 00.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  WriteBytes(bytes, 4);
}

void ByteStreamWriter::WriteInt64(int64_t value) {
  const uint64_t bits = static_cast<uint64_t>(value);
  uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(bits >> (8 * i));
  WriteBytes(bytes, 8);
}

// Mirrors ReadDouble: the bit pattern goes out as a little-endian 64-bit integer.
void ByteStreamWriter::WriteDouble(double value) {
  int64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  WriteInt64(bits);
}

StandardCodecSerializer::StandardCodecSerializer() = default;
StandardCodecSerializer::~StandardCodecSerializer() = default;

// Built on first use; this is the instance the codecs fall back to when given no serializer.
const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
  static StandardCodecSerializer instance;
  return instance;
}

// Inverts WriteSize: a first byte below 254 is the size itself, 254 means 16 bits follow, and any
// other byte means 32 bits follow. For example, FE 2C 01 reads as 300.
size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
  const uint8_t first = stream->ReadByte();
  if (first < 254) return first;
  if (first == 254) return stream->ReadInt16();
  // Going through uint32_t keeps a size above 2^31 from being sign-extended into size_t.
  return static_cast<uint32_t>(stream->ReadInt32());
}

// The bytes 254 and 255 are markers, so those sizes cannot fit in one byte. 300 is written as FE
// 2C 01 and 70000 as FF 70 11 01 00.
void StandardCodecSerializer::WriteSize(size_t size, ByteStreamWriter* stream) const {
  if (size < 254) {
    stream->WriteByte(static_cast<uint8_t>(size));
  } else if (size <= 0xffff) {
    stream->WriteByte(254);
    stream->WriteInt16(static_cast<int16_t>(static_cast<uint16_t>(size)));
  } else {
    stream->WriteByte(255);
    stream->WriteInt32(static_cast<int32_t>(static_cast<uint32_t>(size)));
  }
}

EncodableValue StandardCodecSerializer::ReadValue(ByteStreamReader* stream) const {
  return ReadValueOfType(stream->ReadByte(), stream);
}

// Reads the body for a tag already taken from the stream. Lists and maps recurse through
// ReadValue, so nesting goes as deep as the message does.
EncodableValue StandardCodecSerializer::ReadValueOfType(uint8_t type, ByteStreamReader* stream) const {
  switch (type) {
    case kNull: return EncodableValue();
    case kTrue: return EncodableValue(true);
    case kFalse: return EncodableValue(false);
    case kInt32: return EncodableValue(stream->ReadInt32());
    case kInt64: return EncodableValue(stream->ReadInt64());
    case kFloat64:
      // The padding comes after the tag byte, in the same order WriteValue uses.
      stream->ReadAlignment(8);
      return EncodableValue(stream->ReadDouble());
    // A large integer is returned as its text, the same value type as a string.
    case kLargeInt:
    case kString: {
      const size_t size = ReadSize(stream);
      std::string text;
      // Reads in 4096-byte pieces instead of reserving the declared size at once, so an oversized
      // size stops at the reader's end.
      for (size_t done = 0; done < size;) {
        uint8_t chunk[4096];
        const size_t n = std::min(size - done, sizeof chunk);
        stream->ReadBytes(chunk, n);
        text.append(reinterpret_cast<const char*>(chunk), n);
        done += n;
      }
      return EncodableValue(text);
    }
    case kUInt8List: {
      const size_t size = ReadSize(stream);
      std::vector<uint8_t> bytes;
      for (size_t done = 0; done < size;) {
        uint8_t chunk[4096];
        const size_t n = std::min(size - done, sizeof chunk);
        stream->ReadBytes(chunk, n);
        bytes.insert(bytes.end(), chunk, chunk + n);
        done += n;
      }
      return EncodableValue(bytes);
    }
    // ReadSize runs before ReadTypedList, so the size is read before the padding, as on the write
    // side.
    case kInt32List: return EncodableValue(ReadTypedList<int32_t>(stream, ReadSize(stream)));
    case kInt64List: return EncodableValue(ReadTypedList<int64_t>(stream, ReadSize(stream)));
    case kFloat64List: return EncodableValue(ReadTypedList<double>(stream, ReadSize(stream)));
    case kFloat32List: return EncodableValue(ReadTypedList<float>(stream, ReadSize(stream)));
    case kList: {
      const size_t size = ReadSize(stream);
      EncodableList list;
      for (size_t i = 0; i < size; ++i) list.push_back(ReadValue(stream));
      return EncodableValue(list);
    }
    case kMap: {
      const size_t size = ReadSize(stream);
      EncodableMap map;
      for (size_t i = 0; i < size; ++i) {
        EncodableValue key = ReadValue(stream);
        // If a key repeats, operator[] overwrites the earlier entry and the last value read wins.
        map[key] = ReadValue(stream);
      }
      return EncodableValue(map);
    }
    // The message codecs catch this invalid_argument and report a failed decode.
    default:
      throw std::invalid_argument("unknown standard codec type");
  }
}

// Switches on the variant index of EncodableValue, so the case numbers follow its alternatives,
// not the wire tags; index 13 writes kFloat32List (14).
void StandardCodecSerializer::WriteValue(const EncodableValue& value, ByteStreamWriter* stream) const {
  switch (value.index()) {
    case 0: stream->WriteByte(kNull); return;
    case 1: stream->WriteByte(std::get<bool>(value) ? kTrue : kFalse); return;
    case 2:
      stream->WriteByte(kInt32);
      stream->WriteInt32(std::get<int32_t>(value));
      return;
    case 3:
      stream->WriteByte(kInt64);
      stream->WriteInt64(std::get<int64_t>(value));
      return;
    case 4:
      stream->WriteByte(kFloat64);
      stream->WriteAlignment(8);
      stream->WriteDouble(std::get<double>(value));
      return;
    // Strings always go out as kString, never as kLargeInt.
    case 5: {
      const std::string& text = std::get<std::string>(value);
      stream->WriteByte(kString);
      WriteSize(text.size(), stream);
      stream->WriteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      return;
    }
    case 6: {
      const std::vector<uint8_t>& bytes = std::get<std::vector<uint8_t>>(value);
      stream->WriteByte(kUInt8List);
      WriteSize(bytes.size(), stream);
      // The empty check keeps the data() of an empty vector, which may be null, away from
      // WriteBytes.
      if (!bytes.empty()) stream->WriteBytes(bytes.data(), bytes.size());
      return;
    }
    case 7:
      stream->WriteByte(kInt32List);
      WriteSize(std::get<std::vector<int32_t>>(value).size(), stream);
      WriteTypedList(std::get<std::vector<int32_t>>(value), stream);
      return;
    case 8:
      stream->WriteByte(kInt64List);
      WriteSize(std::get<std::vector<int64_t>>(value).size(), stream);
      WriteTypedList(std::get<std::vector<int64_t>>(value), stream);
      return;
    case 9:
      stream->WriteByte(kFloat64List);
      WriteSize(std::get<std::vector<double>>(value).size(), stream);
      WriteTypedList(std::get<std::vector<double>>(value), stream);
      return;
    case 10: {
      const EncodableList& list = std::get<EncodableList>(value);
      stream->WriteByte(kList);
      WriteSize(list.size(), stream);
      for (const EncodableValue& item : list) WriteValue(item, stream);
      return;
    }
    case 11: {
      const EncodableMap& map = std::get<EncodableMap>(value);
      stream->WriteByte(kMap);
      WriteSize(map.size(), stream);
      // Pairs are written in the map's iteration order, each key directly before its value.
      for (const auto& [key, item] : map) {
        WriteValue(key, stream);
        WriteValue(item, stream);
      }
      return;
    }
    case 12:
      // Throws, and the message and method encoders do not catch it.
      throw std::invalid_argument("a custom value needs a serializer that knows it");
    case 13:
      stream->WriteByte(kFloat32List);
      WriteSize(std::get<std::vector<float>>(value).size(), stream);
      WriteTypedList(std::get<std::vector<float>>(value), stream);
      return;
  }
}

}  // namespace flutter
