#pragma once
// In-memory byte streams for the protocol and server tests.
#include <algorithm>
#include <cstring>
#include <string>

#include "ipc/byte_stream.h"
#include "service/pipe_instance.h"
#include "tests/ipc/frame_bytes.h"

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
  service::CallerIdentity Caller() override { return caller; }
  void Flush() override { ++flushes; }
  void DisconnectAndClose() override { ++disconnects; }

  int flushes = 0;
  int disconnects = 0;
  // An unelevated interactive user by default.
  service::CallerIdentity caller{"S-1-5-21-1111-2222-3333-1001", false, false};

 private:
  bool caller_allowed_;
};

}  // namespace varnel::test
