/*
 * Probes loopback TCP ports by binding a throwaway socket to 127.0.0.1. Each call starts Winsock
 * for its own duration through WinsockSession, and the socket is closed when the call returns.
 * IsLocalPortFree tries the given port; GetFreeLocalPort binds port zero and reads back the port
 * the system chose.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "engine/os/win/win_os.h"
#include "engine/os/win/winsock_session.h"

namespace varnel::os::win {
namespace {

class Socket {
 public:
  Socket() : s_(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
  ~Socket() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
  }
  SOCKET get() const { return s_; }
  bool valid() const { return s_ != INVALID_SOCKET; }

 private:
  SOCKET s_;
};

sockaddr_in Loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

// Every failure, whether Winsock, socket creation or bind, counts as not free.
bool WinLocalPorts::IsLocalPortFree(std::uint16_t port) {
  WinsockSession winsock;
  if (!winsock.started()) return false;
  Socket s;
  if (!s.valid()) return false;
  sockaddr_in address = Loopback(port);
  return bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Returns zero on any failure, a value the system never assigns to a bound socket.
std::uint16_t WinLocalPorts::GetFreeLocalPort() {
  WinsockSession winsock;
  if (!winsock.started()) return 0;
  Socket s;
  if (!s.valid()) return 0;
  sockaddr_in address = Loopback(0);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 0;
  int size = sizeof address;
  if (getsockname(s.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return 0;
  return ntohs(address.sin_port);
}

}  // namespace varnel::os::win
