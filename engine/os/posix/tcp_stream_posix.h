#pragma once
// The host build's TcpConnector: plain sockets with send and receive time limits; TLS
// is not offered here.
#include "engine/os/tcp_stream.h"

namespace varnel::os::posix {

class PosixTcpConnector : public TcpConnector {
 public:
  std::unique_ptr<TcpStream> ConnectLoopback(std::uint16_t port, std::uint32_t timeout_ms) override;
};

}  // namespace varnel::os::posix
