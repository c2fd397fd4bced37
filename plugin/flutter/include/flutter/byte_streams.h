/*
 * Abstract byte sources and sinks for a codec: subclasses supply the single-byte, block and
 * alignment primitives, while the fixed-width integer and double reads and writes are non-virtual
 * helpers on each class. A reader and a writer are separate types, so encoding and decoding can
 * use different buffers.
 */
#pragma once
#include <cstddef>
#include <cstdint>

namespace flutter {

class ByteStreamReader {
 public:
  ByteStreamReader() = default;
  virtual ~ByteStreamReader() = default;
  virtual uint8_t ReadByte() = 0;
  virtual void ReadBytes(uint8_t* buffer, size_t length) = 0;
  // Advances the stream to the given alignment before an aligned value.
  virtual void ReadAlignment(uint8_t alignment) = 0;
  uint16_t ReadInt16();
  int32_t ReadInt32();
  int64_t ReadInt64();
  double ReadDouble();
};

class ByteStreamWriter {
 public:
  ByteStreamWriter() = default;
  virtual ~ByteStreamWriter() = default;
  virtual void WriteByte(uint8_t byte) = 0;
  virtual void WriteBytes(const uint8_t* bytes, size_t length) = 0;
  // Writes what is needed to reach the given alignment.
  virtual void WriteAlignment(uint8_t alignment) = 0;
  void WriteInt16(int16_t value);
  void WriteInt32(int32_t value);
  void WriteInt64(int64_t value);
  void WriteDouble(double value);
};

}  // namespace flutter
