#pragma once
#include <cstdint>

namespace varnel::ipc {

// One end of a connection in blocking byte mode: a pipe handle on Windows, an
// in-memory or socket stream in tests. Each call is one read or write call.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // False when the call failed; true with *got == 0 when the peer closed.
  virtual bool ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) = 0;
  // False when the call failed; *written may be short of count.
  virtual bool WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) = 0;
};

}  // namespace varnel::ipc
