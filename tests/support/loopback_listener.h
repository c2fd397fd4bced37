#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for tests and
// benchmarks that stand in for a local peer (host build).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

namespace varnel::test {

// The listening socket, its port in `port`.
inline int OpenLoopbackListener(int backlog, std::uint16_t* port) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  *port = ntohs(address.sin_port);
  listen(listener, backlog);
  return listener;
}

}  // namespace varnel::test
