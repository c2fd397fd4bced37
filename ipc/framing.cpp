/*
 * Moves bytes over a ByteStream in full and frames them. ReadExact and WriteAll repeat single
 * stream calls until the count is met, and the U32 helpers send or receive a little-endian 4-byte
 * value through them. ReadFramedMessage reads a 4-byte length and then that many body bytes, and
 * WriteRequest writes a command word, a length and the payload. Every function returns false at
 * the first failed call, or at a call that moves nothing, and any bytes already moved stay where
 * they went.
 */
#include "ipc/framing.h"

#include <algorithm>
#include <limits>

#include "ipc/command.h"

namespace varnel::ipc {
namespace {

// One ByteStream call takes a 32-bit count, so a std::size_t request larger than this is split
// into calls of at most this size.
constexpr std::size_t kMaxCall = std::numeric_limits<std::uint32_t>::max();
// A frame body is grown and read in steps of this size, 64 KiB.
constexpr std::size_t kReadStep = 0x10000;

}  // namespace

bool ReadExact(ByteStream& stream, void* buffer, std::size_t count) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (count > 0) {
    std::uint32_t got = 0;
    const auto chunk = static_cast<std::uint32_t>(std::min(count, kMaxCall));
    // A result of got == 0 means the peer closed before the count was met, so it counts as failure
    // and cannot make the loop spin.
    if (!stream.ReadSome(out, chunk, &got) || got == 0) return false;
    out += got;
    count -= got;
  }
  return true;
}

bool WriteAll(ByteStream& stream, const void* buffer, std::size_t count) {
  const auto* in = static_cast<const unsigned char*>(buffer);
  while (count > 0) {
    std::uint32_t written = 0;
    const auto chunk = static_cast<std::uint32_t>(std::min(count, kMaxCall));
    // A call that accepts nothing would repeat forever.
    if (!stream.WriteSome(in, chunk, &written) || written == 0) return false;
    in += written;
    count -= written;
  }
  return true;
}

bool WriteU32(ByteStream& stream, std::uint32_t value) {
  // The least significant byte goes first: 0x01020304 is sent as 04 03 02 01.
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  return WriteAll(stream, bytes, sizeof bytes);
}

bool ReadU32(ByteStream& stream, std::uint32_t* value) {
  unsigned char bytes[4];
  if (!ReadExact(stream, bytes, sizeof bytes)) return false;
  *value = static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
  return true;
}

bool ReadFramedMessage(ByteStream& stream, std::string* text) {
  std::uint32_t length = 0;
  if (!ReadU32(stream, &length)) return false;
  // A zero length is a valid empty message: text is cleared and no body is read.
  if (length == 0) {
    text->clear();
    return true;
  }
  // Rejected before anything is allocated or read, so an oversized header leaves the body bytes
  // unread in the stream.
  if (length > kMaxFrameBytes) return false;
  // Grows with what arrives, so a header alone cannot make the receiver allocate 16 MiB.
  std::string body;
  while (body.size() < length) {
    const std::size_t have = body.size();
    // Each step adds at most kReadStep bytes: a length of 150000 is read as 65536, 65536 and 18928
    // bytes.
    body.resize(have + std::min<std::size_t>(length - have, kReadStep));
    if (!ReadExact(stream, &body[have], body.size() - have)) return false;
  }
  *text = std::move(body);
  return true;
}

// The sender applies no kMaxFrameBytes check; only the receiver does.
bool WriteRequest(ByteStream& stream, std::uint32_t command, const std::string& payload) {
  if (!WriteU32(stream, command)) return false;
  if (!WriteU32(stream, static_cast<std::uint32_t>(payload.size()))) return false;
  return payload.empty() || WriteAll(stream, payload.data(), payload.size());
}

}  // namespace varnel::ipc
