/*
 * Tests the SOCKS delay probes against a real loopback SOCKS5 peer that runs on its own thread,
 * and tests the two URL parsers that feed those probes. SocksHttpPeer accepts one connection. It
 * records the greeting, the CONNECT request and the HTTP request it receives, then answers with a
 * chosen bound-address reply and a chosen HTTP response. Each probe test checks both the
 * milliseconds the probe returns and what actually reached the peer. A result of -1 stands for no
 * usable answer, and a result of 1 or more is a measured delay.
 */
#include "engine/probe/delay_probe.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/sim/sim_machine.h"
#include "tests/support/loopback_listener.h"

namespace {

// One SOCKS5 peer that answers its one HTTP request itself, recording what it was asked.
class SocksHttpPeer {
 public:
  // `bound`: the CONNECT reply, which names the address the peer bound by its type.
  explicit SocksHttpPeer(std::string reply = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n",
                         std::string bound = std::string("\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90", 10))
      : reply_(std::move(reply)), bound_(std::move(bound)) {
    // The listener is opened before the serving thread starts, so port() is valid as soon as the
    // constructor returns, and a probe can connect before accept has even been called.
    listener_ = varnel::test::OpenLoopbackListener(4, &port_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~SocksHttpPeer() {
    // Shutting down and closing the listener makes a pending accept in Serve fail when no probe
    // ever connected, so the join below returns instead of waiting.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }
  // Only the serving thread writes these, and the test reads them after the probe returns; they
  // hold whatever arrived, which is shorter than expected when the client closed early.
  std::string greeting, connect_request, http_request;

 private:
  // Loops over recv until exactly n bytes have arrived; on close or error it returns only the
  // prefix received so far, never zero padding.
  std::string Read(int fd, std::size_t n) {
    std::string out(n, '\0');
    std::size_t got = 0;
    while (got < n) {
      const ssize_t r = recv(fd, &out[got], n - got, 0);
      if (r <= 0) return out.substr(0, got);
      got += static_cast<std::size_t>(r);
    }
    return out;
  }
  // Plays the exchange strictly in order: greeting, method reply, CONNECT, bound reply, then HTTP.
  // Each step runs even when the previous read came up short, and MSG_NOSIGNAL keeps a send to a
  // closed client from raising SIGPIPE and killing the test process.
  void Serve() {
    const int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    greeting = Read(fd, 3);
    send(fd, "\x05\x00", 2, MSG_NOSIGNAL);
    connect_request = Read(fd, 5);
    // The rest of the request is as long as the fifth byte plus two. For probe.example that is 13
    // + 2, which gives the 20-byte request the first probe test expects. The fifth byte is read
    // only when all five bytes arrived.
    if (connect_request.size() == 5) connect_request += Read(fd, static_cast<unsigned char>(connect_request[4]) + 2u);
    // The bound reply goes out in one piece whatever its type, so the probe itself must work out
    // where it ends; the bound-address test varies exactly this.
    send(fd, bound_.data(), bound_.size(), MSG_NOSIGNAL);
    char buffer[1024];
    // Stops at the blank line that ends the headers, or when the client closes; the reply is sent
    // either way.
    while (http_request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t r = recv(fd, buffer, sizeof buffer, 0);
      if (r <= 0) break;
      http_request.append(buffer, static_cast<std::size_t>(r));
    }
    send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    close(fd);
  }

  std::string reply_;
  std::string bound_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Rejected rows cover a port of 0, a port above 65535, a non-numeric port, an unknown or missing
// scheme, an empty host, and spaces, CR/LF, tabs or non-ASCII bytes. Accepted rows show that user
// info, IPv6 brackets, the query and the fragment are all dropped from host and path.
TEST(ProbeUrl, SchemesPortsPathsAndHostileBytes) {
  const struct {
    const char* url;
    bool ok;
    const char* host;
    int port;
    const char* path;
    bool secure;
  } cases[] = {
      {"https://www.google.com/generate_204", true, "www.google.com", 443, "/generate_204", true},
      {"http://example.com", true, "example.com", 80, "/", false},
      {"HTTP://example.com:8080/a/b?x=1&y=2#f", true, "example.com", 8080, "/a/b", false},
      {"https://user:pw@example.com/p", true, "example.com", 443, "/p", true},
      {"https://[2001:db8::1]:8443/p", true, "2001:db8::1", 8443, "/p", true},
      {"https://example.com:0/", false, "", 0, "", false},
      {"https://example.com:65536/", false, "", 0, "", false},
      {"https://example.com:x/", false, "", 0, "", false},
      {"ftp://example.com/", false, "", 0, "", false},
      {"example.com/", false, "", 0, "", false},
      {"https:///path", false, "", 0, "", false},
      {"https://example.com/a b", false, "", 0, "", false},
      {"https://example.com/\r\nX-Injected: 1", false, "", 0, "", false},
      {"https://ex\tample.com/", false, "", 0, "", false},
      {"https://exämple.com/", false, "", 0, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<varnel::ProbeTarget> target = varnel::ParseProbeUrl(c.url);
    // An assertion here ends the test at the first acceptance mismatch, because the field checks
    // below dereference target.
    ASSERT_EQ(target.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
    EXPECT_EQ(target->path, c.path);
    EXPECT_EQ(target->secure, c.secure);
  }
  // The tunnel's reading: no scheme means https, with the port after the host.
  const std::optional<varnel::ProbeTarget> bare = varnel::ParseTunnelProbeUrl("example.com:8443/x");
  ASSERT_TRUE(bare.has_value());
  EXPECT_TRUE(bare->secure);
  EXPECT_EQ(bare->port, 8443);
  EXPECT_EQ(bare->path, "/x");
  // The scheme-less reading still rejects a non-numeric port.
  EXPECT_FALSE(varnel::ParseTunnelProbeUrl("example.com:port/x").has_value());
  // It keeps the query; neither reading sends the fragment.
  EXPECT_EQ(varnel::ParseTunnelProbeUrl("https://example.com/a/b?x=1&y=2#f")->path, "/a/b?x=1&y=2");
  // When there is no path, the query still gets a leading slash.
  EXPECT_EQ(varnel::ParseTunnelProbeUrl("example.com?x=1")->path, "/?x=1");
}

TEST(DelayProbe, TheTunnelsHeadGoesThroughSocksByNameWithItsQuery) {
  varnel::sim::SimMachine machine;
  SocksHttpPeer peer;
  const int ms = varnel::TunnelSocksDelayProbe(machine.os, peer.port(), "http://probe.example:8080/gen_204?token=1");
  // Success is checked as at least 1, which keeps it apart from the -1 failure value.
  EXPECT_GE(ms, 1);
  EXPECT_EQ(peer.greeting, std::string("\x05\x01\x00", 3));
  // CONNECT, domain-name address type, the name, port 8080.
  EXPECT_EQ(peer.connect_request, std::string("\x05\x01\x00\x03\x0dprobe.example\x1f\x90", 20));
  EXPECT_EQ(peer.http_request,
            "HEAD /gen_204?token=1 HTTP/1.1\r\nHost: probe.example:8080\r\nUser-Agent: Varnel/1.0\r\nConnection: close\r\n\r\n");
  // The proxy-mode probe leaves the query out.
  SocksHttpPeer proxy_peer;
  varnel::SocksDelayProbe(machine.os, proxy_peer.port(), "http://probe.example:8080/gen_204?token=1");
  // rfind at position 0 tests only for a prefix, so the headers after the request line are not
  // compared.
  EXPECT_EQ(proxy_peer.http_request.rfind("HEAD /gen_204 HTTP/1.1\r\n", 0), 0u) << proxy_peer.http_request;
}

// A SOCKS server names the address it bound in any of the three forms; the probe reads
// exactly that much, so the HTTP answer after it is read from its first byte.
TEST(DelayProbe, EachBoundAddressTypeIsReadToItsEnd) {
  // Rows differ only in the CONNECT reply. The unknown type and the refusal must make the probe
  // return -1 rather than read the bytes that follow as HTTP.
  const struct {
    const char* what;
    std::string bound;
    bool answered;
  } cases[] = {
      {"IPv4", std::string("\x05\x00\x00\x01\x0a\x00\x00\x07\x1f\x90", 10), true},
      {"IPv6", std::string("\x05\x00\x00\x04", 4) + std::string(15, '\0') + std::string("\x01\x1f\x90", 3), true},
      {"a name", std::string("\x05\x00\x00\x03\x0b", 5) + "example.net" + std::string("\x1f\x90", 2), true},
      {"an empty name", std::string("\x05\x00\x00\x03\x00\x1f\x90", 7), true},
      {"an unknown type", std::string("\x05\x00\x00\x02\x00\x00\x00\x00\x1f\x90", 10), false},
      {"a refusal", std::string("\x05\x05\x00\x01\x00\x00\x00\x00\x00\x00", 10), false},
  };
  varnel::sim::SimMachine machine;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh peer is made for each row, because a peer serves only one connection.
    SocksHttpPeer peer("HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n", c.bound);
    const int ms = varnel::TunnelSocksDelayProbe(machine.os, peer.port(), "http://probe.example/gen_204");
    if (c.answered) {
      EXPECT_GE(ms, 1);
      EXPECT_EQ(peer.http_request.rfind("HEAD /gen_204 HTTP/1.1\r\n", 0), 0u) << peer.http_request;
    } else {
      EXPECT_EQ(ms, -1);
    }
  }
}

TEST(DelayProbe, NoAnswerIsMinusOne) {
  varnel::sim::SimMachine machine;
  EXPECT_EQ(varnel::SocksDelayProbe(machine.os, 1, "http://example.com/"), -1);  // nothing listens
  EXPECT_EQ(varnel::TunnelSocksDelayProbe(machine.os, 0, "http://example.com/"), -1);
  SocksHttpPeer not_http("SSH-2.0-OpenSSH\r\n\r\n");
  // The SOCKS steps succeed here, but an answer that is not an HTTP status line still gives -1.
  EXPECT_EQ(varnel::TunnelSocksDelayProbe(machine.os, not_http.port(), "http://example.com/"), -1);
  // A URL that could split the request never reaches the peer.
  SocksHttpPeer untouched;
  // No connection ever reaches this peer, so its destructor relies on the listener shutdown to
  // release accept.
  EXPECT_EQ(varnel::SocksDelayProbe(machine.os, untouched.port(), "http://example.com/\r\nHost: evil"), -1);
  // The host build has no TLS: an https probe gets no answer rather than a plain one.
  SocksHttpPeer plain;
  EXPECT_EQ(varnel::SocksDelayProbe(machine.os, plain.port(), "https://example.com/"), -1);
}

}  // namespace
