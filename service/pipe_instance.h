#pragma once
#include <cstdint>
#include <memory>

#include "ipc/byte_stream.h"
#include "service/caller_identity.h"

namespace varnel::service {

// The server's end of one pipe instance: a stream once a client is connected.
class PipeInstance : public ipc::ByteStream {
 public:
  // True when the connected client may be served; a refusal is logged.
  virtual bool VerifyCaller() = 0;
  // Who the verified caller is.
  virtual CallerIdentity Caller() = 0;
  // Makes the reply readable before the disconnect.
  virtual void Flush() = 0;
  // Disconnects the client and closes the instance.
  virtual void DisconnectAndClose() = 0;
};

// Makes instances and waits for clients.
class PipeListener {
 public:
  virtual ~PipeListener() = default;
  // A new listening instance; null with the system error code when creation failed.
  // `first`: no instance of ours holds the name now, so this one must be the name's
  // first (else another process holds it).
  virtual std::unique_ptr<PipeInstance> Create(bool first, std::uint32_t* error) = 0;
  // Blocks until a client connects; true when one is connected.
  virtual bool WaitForClient(PipeInstance& instance) = 0;
  virtual void Sleep(std::uint32_t ms) = 0;
};

}  // namespace varnel::service
