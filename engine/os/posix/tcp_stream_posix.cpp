/*
 * Opens plain IPv4 TCP connections to the loopback address and wraps the descriptor in a stream
 * that owns it and closes it when destroyed. The connector sets the receive and send time limits
 * on the socket before connecting, so each later send or receive returns once its limit passes.
 * TLS is refused.
 */
#include "engine/os/posix/tcp_stream_posix.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::os::posix {
namespace {

class PosixTcpStream : public TcpStream {
 public:
  explicit PosixTcpStream(int fd) : fd_(fd) {}
  ~PosixTcpStream() override { close(fd_); }
  bool SendAll(const std::string& data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
      // which would end the process. A partial send loops for the rest.
      const ssize_t n = send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::size_t Receive(char* buffer, std::size_t capacity) override {
    for (;;) {
      const ssize_t n = recv(fd_, buffer, capacity, 0);
      if (n < 0 && errno == EINTR) continue;
      // A time-out, an error and an orderly close all come back as 0, so a caller cannot tell them
      // apart.
      return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
  }
  bool StartTls(const std::string&) override { return false; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<TcpStream> PosixTcpConnector::ConnectLoopback(std::uint16_t port, std::uint32_t timeout_ms) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  auto fail = [fd]() -> std::unique_ptr<TcpStream> {
    close(fd);
    return nullptr;
  };
  // Linux bounds a blocking connect by the send time limit, so one limit serves all.
  timeval limit{};
  // Example: 2500 ms gives 2 seconds and 500000 microseconds.
  limit.tv_sec = static_cast<time_t>(timeout_ms / 1000);
  limit.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail();
  return std::make_unique<PosixTcpStream>(fd);
}

}  // namespace varnel::os::posix
