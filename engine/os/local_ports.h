#pragma once
#include <cstdint>

namespace varnel::os {

// TCP ports on 127.0.0.1.
class LocalPorts {
 public:
  virtual ~LocalPorts() = default;
  // True when a TCP socket can be bound to 127.0.0.1 at `port`.
  virtual bool IsLocalPortFree(std::uint16_t port) = 0;
  // A port the system picks for 127.0.0.1 (released again before returning); 0 on failure.
  virtual std::uint16_t GetFreeLocalPort() = 0;
};

}  // namespace varnel::os
