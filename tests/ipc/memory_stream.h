#pragma once
// In-memory byte streams for the protocol and server tests.
#include <algorithm>
#include <cstring>
#include <string>

#include "ipc/byte_stream.h"
#include "service/pipe_instance.h"

namespace varnel::test {

// Reads from a fixed input, writes to an output string. Calls can be made to move at
// most `max_chunk` bytes, and to fail from a given call on.
template <typename Base>
class BasicMemoryStream : public Base {
 public:
  explicit BasicMemoryStream(std::string input = std::string()) : input_(std::move(input)) {}

  bool ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) override {
    ++reads;
    if (fail_reads_after >= 0 && reads > fail_reads_after) {
      *got = 0;
      return false;
    }
    const std::size_t n = std::min<std::size_t>({count, max_chunk, input_.size() - consumed});
    std::memcpy(buffer, input_.data() + consumed, n);
    consumed += n;
    *got = static_cast<std::uint32_t>(n);
    return true;
  }

  bool WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) override {
    ++writes;
    if (fail_writes_after >= 0 && writes > fail_writes_after) {
      *written = 0;
      return false;
    }
    const std::size_t n = std::min<std::size_t>(count, accept_chunk);
    output.append(static_cast<const char*>(buffer), n);
    *written = static_cast<std::uint32_t>(n);
    return true;
  }

  std::string output;
  std::size_t consumed = 0;
  std::size_t max_chunk = static_cast<std::size_t>(-1);
  std::size_t accept_chunk = static_cast<std::size_t>(-1);
  int fail_reads_after = -1;
  int fail_writes_after = -1;
  int reads = 0;
  int writes = 0;

 private:
  std::string input_;
};

using MemoryStream = BasicMemoryStream<ipc::ByteStream>;

// A server-side pipe instance over memory, recording what the server did.
class MemoryPipeInstance : public BasicMemoryStream<service::PipeInstance> {
 public:
  explicit MemoryPipeInstance(std::string input, bool caller_allowed = true)
      : BasicMemoryStream(std::move(input)), caller_allowed_(caller_allowed) {}

  bool VerifyCaller() override { return caller_allowed_; }
  void Flush() override { ++flushes; }
  void DisconnectAndClose() override { ++disconnects; }

  int flushes = 0;
  int disconnects = 0;

 private:
  bool caller_allowed_;
};

// Little-endian 32-bit value as bytes.
inline std::string U32(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>(value >> (8 * i));
  return bytes;
}

inline std::string Request(std::uint32_t command, const std::string& payload) {
  return U32(command) + U32(static_cast<std::uint32_t>(payload.size())) + payload;
}

// The reply text of a reply frame; "<none>" when the output holds no whole frame.
inline std::string ReplyText(const std::string& output) {
  if (output.size() < 4) return "<none>";
  std::uint32_t length = 0;
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(static_cast<unsigned char>(output[i])) << (8 * i);
  if (output.size() != 4 + static_cast<std::size_t>(length)) return "<none>";
  return output.substr(4);
}

}  // namespace varnel::test
