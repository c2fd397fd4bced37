#pragma once
// The codecs' own streams over a message in memory. Not part of Flutter's API.
#include <cstring>
#include <vector>

#include "flutter/byte_streams.h"

namespace flutter {
namespace internal {

// Thrown by the buffer reader when a message ends early; the codecs turn it into null.
struct Truncated {};

class BufferReader final : public ByteStreamReader {
 public:
  BufferReader(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
  uint8_t ReadByte() override {
    if (offset_ >= size_) throw Truncated();
    return bytes_[offset_++];
  }
  void ReadBytes(uint8_t* buffer, size_t length) override {
    if (length > size_ - offset_) throw Truncated();
    if (length != 0) std::memcpy(buffer, bytes_ + offset_, length);
    offset_ += length;
  }
  void ReadAlignment(uint8_t alignment) override {
    const size_t mod = offset_ % alignment;
    if (mod != 0) ReadSkip(alignment - mod);
  }
  bool AtEnd() const { return offset_ == size_; }
  size_t Remaining() const { return size_ - offset_; }

 private:
  void ReadSkip(size_t length) {
    if (length > size_ - offset_) throw Truncated();
    offset_ += length;
  }
  const uint8_t* bytes_;
  size_t size_;
  size_t offset_ = 0;
};

class BufferWriter final : public ByteStreamWriter {
 public:
  explicit BufferWriter(std::vector<uint8_t>* out) : out_(out) {}
  void WriteByte(uint8_t byte) override { out_->push_back(byte); }
  void WriteBytes(const uint8_t* bytes, size_t length) override { out_->insert(out_->end(), bytes, bytes + length); }
  void WriteAlignment(uint8_t alignment) override {
    while (out_->size() % alignment != 0) out_->push_back(0);
  }

 private:
  std::vector<uint8_t>* out_;
};

}  // namespace internal
}  // namespace flutter
