#pragma once
// Request and reply frames as raw bytes, for tests that write or check the wire.
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel::test {

// Little-endian 32-bit value as bytes.
inline std::string U32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

// The value of four little-endian bytes.
inline std::uint32_t ReadU32(const char* bytes) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
  return value;
}

inline std::string Request(std::uint32_t command, const std::string& payload) {
  return U32(command) + U32(static_cast<std::uint32_t>(payload.size())) + payload;
}

// A reply frame holding `text`.
inline std::string Reply(const std::string& text) { return U32(static_cast<std::uint32_t>(text.size())) + text; }

// The reply text of a reply frame; "<none>" when the output holds no whole frame.
inline std::string ReplyText(const std::string& output) {
  if (output.size() < 4) return "<none>";
  if (output.size() != 4 + static_cast<std::size_t>(ReadU32(output.data()))) return "<none>";
  return output.substr(4);
}

}  // namespace varnel::test
