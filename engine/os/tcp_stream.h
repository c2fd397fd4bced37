#pragma once
// A TCP connection to a local port, optionally turned into TLS, for the delay probes
// that talk SOCKS5 and HTTP themselves.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace varnel::os {

class TcpStream {
 public:
  virtual ~TcpStream() = default;
  // Sends everything; false on an error or the stream's time limit.
  virtual bool SendAll(const std::string& data) = 0;
  // Up to `capacity` bytes as they arrive; 0 when the peer closed, on an error or on
  // the time limit.
  virtual std::size_t Receive(char* buffer, std::size_t capacity) = 0;
  // Switches the stream to TLS towards `server_name` (sent as SNI, and the name the
  // certificate must carry; the chain is checked against the system's trusted roots).
  // False when the handshake or the certificate fails.
  virtual bool StartTls(const std::string& server_name) = 0;
};

class TcpConnector {
 public:
  virtual ~TcpConnector() = default;
  // Connects to 127.0.0.1:`port`; the connect and every later send and receive are
  // each bounded by `timeout_ms`. Null on failure.
  virtual std::unique_ptr<TcpStream> ConnectLoopback(std::uint16_t port, std::uint32_t timeout_ms) = 0;
};

}  // namespace varnel::os
