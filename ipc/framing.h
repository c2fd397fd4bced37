#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

#include "ipc/byte_stream.h"

namespace varnel::ipc {

// Reads until `count` bytes arrived; false on a failed call or a closed peer.
bool ReadExact(ByteStream& stream, void* buffer, std::size_t count);
// Writes until `count` bytes were accepted; false on a failed call.
bool WriteAll(ByteStream& stream, const void* buffer, std::size_t count);
// A little-endian 32-bit value, written with the rules of WriteAll.
bool WriteU32(ByteStream& stream, std::uint32_t value);
// A little-endian 32-bit value, read with the rules of ReadExact.
bool ReadU32(ByteStream& stream, std::uint32_t* value);

// Length-prefixed text. A declared length above kMaxFrameBytes fails without reading
// the body. `text` changes only on success.
bool ReadFramedMessage(ByteStream& stream, std::string* text);

// One request: command, payload length, payload.
bool WriteRequest(ByteStream& stream, std::uint32_t command, const std::string& payload);

}  // namespace varnel::ipc
