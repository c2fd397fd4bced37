/*
 * Turns a probe URL into a host, port and path, then times an HTTP request made through a local
 * SOCKS5 port. ProbeThroughSocks connects to the loopback port, runs a SOCKS5 CONNECT by domain
 * name with no authentication, starts TLS for https targets, sends a HEAD request and waits for a
 * status line. The result is the clock time from before the connect to the end of the headers. The
 * two public probes differ in how they read the URL: ParseProbeUrl needs a scheme and drops the
 * query, while ParseTunnelProbeUrl defaults to https and keeps the query. They also differ in
 * their timeout and in how they report a zero-millisecond answer.
 */
#include "engine/probe/delay_probe.h"

#include <cstring>

namespace varnel {
namespace {

// These limits are handed to ConnectLoopback as its timeout.
constexpr std::uint32_t kSocksProbeMs = 8000;
constexpr std::uint32_t kTunnelProbeMs = 5000;
// A peer that sends more than this before the blank line ending the headers counts as giving no
// answer.
constexpr std::size_t kMaxHeaderBytes = 64 * 1024;

// What the request line and Host header may carry: no byte that could end or split them.
bool SafeUrlBytes(const std::string& url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return !url.empty();
}

std::optional<std::uint16_t> PortNumber(const std::string& text) {
  // Only digits, at most five, so stoul cannot throw or overflow here. "65536" passes this test
  // but fails the range check below, and "0" is refused.
  if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const unsigned long value = std::stoul(text);
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// Splits "host[:port]/path?query#fragment" after the scheme; the fragment is never
// sent, the query only when `keep_query`.
std::optional<ProbeTarget> SplitRest(const std::string& rest, bool secure, bool keep_query) {
  ProbeTarget target;
  target.secure = secure;
  // For "example.com:8080/a?b#c" the authority is "example.com:8080" and the path is "/a?b#c". The
  // path is then cut to "/a", or to "/a?b" with keep_query. For "host?x" the path is "?x", which
  // becomes "/" or "/?x".
  const size_t path_start = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, path_start);
  std::string path = path_start == std::string::npos ? "/" : rest.substr(path_start);
  path = path.substr(0, path.find_first_of(keep_query ? "#" : "?#"));
  if (path.empty() || path[0] != '/') path = "/" + path;
  // Only the text after the last '@' is kept as host and port.
  const size_t at = authority.rfind('@');
  if (at != std::string::npos) authority = authority.substr(at + 1);  // user info is not sent
  target.port = secure ? 443 : 80;
  // A bracketed IPv6 literal is stored without its brackets. Anything after ']' must be ":port".
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    target.host = authority.substr(1, close - 1);
    const std::string after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      const std::optional<std::uint16_t> port = PortNumber(after.substr(1));
      if (!port) return std::nullopt;
      target.port = *port;
    }
  } else {
    // The first colon splits host from port. For "host:" the port text is empty and "a:b:c" gives
    // "b:c", so PortNumber refuses both.
    const size_t colon = authority.find(':');
    target.host = authority.substr(0, colon);
    if (colon != std::string::npos) {
      const std::optional<std::uint16_t> port = PortNumber(authority.substr(colon + 1));
      if (!port) return std::nullopt;
      target.port = *port;
    }
  }
  // 255 is the most the one-byte length in the SOCKS5 domain request can carry.
  if (target.host.empty() || target.host.size() > 255) return std::nullopt;
  target.path = path;
  return target;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
  const size_t n = std::strlen(prefix);
  if (text.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = text[i];
    // Only the text is lowered, so the prefix must be given in lower case.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != prefix[i]) return false;
  }
  return true;
}

// A Receive of 0 is taken as a closed or failed stream.
bool ReceiveExactly(os::TcpStream& stream, char* buffer, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const std::size_t n = stream.Receive(buffer + got, size - got);
    if (n == 0) return false;
    got += n;
  }
  return true;
}

// SOCKS5 without authentication, CONNECT by domain name.
bool SocksConnect(os::TcpStream& stream, const ProbeTarget& target) {
  // The greeting is version 5 with one method, no authentication, and the server must choose that
  // method (0x00).
  if (!stream.SendAll(std::string("\x05\x01\x00", 3))) return false;
  char choice[2];
  if (!ReceiveExactly(stream, choice, 2) || choice[0] != 0x05 || choice[1] != 0x00) return false;
  // The request is CONNECT, a reserved byte, address type 3 (domain), the name's length byte, the
  // name, then the port big-endian. Port 443 goes out as 0x01 0xBB.
  std::string request("\x05\x01\x00\x03", 4);
  request += static_cast<char>(target.host.size());
  request += target.host;
  request += static_cast<char>(target.port >> 8);
  request += static_cast<char>(target.port & 0xff);
  if (!stream.SendAll(request)) return false;
  // The reply usually arrives whole: read what is there, then only what is missing.
  char reply[4 + 1 + 255 + 2];
  std::size_t have = 0;
  // Each read asks for all the buffer's free room, so it may take bytes past `size`; the final
  // have == total test catches any.
  auto need = [&](std::size_t size) {
    while (have < size) {
      const std::size_t n = stream.Receive(reply + have, sizeof reply - have);
      if (n == 0) return false;
      have += n;
    }
    return true;
  };
  // Five bytes cover the header and the first address byte, which is the length byte for a domain.
  // reply[1] of 0 means the server granted the request.
  if (!need(5) || reply[0] != 0x05 || reply[1] != 0x00) return false;
  std::size_t total = 0;
  switch (static_cast<unsigned char>(reply[3])) {
    // An IPv4 reply is 10 bytes and an IPv6 reply 22. A domain reply with an 11-byte name is
    // 4+1+11+2 = 18.
    case 0x01: total = 4 + 4 + 2; break;
    case 0x04: total = 4 + 16 + 2; break;
    case 0x03: total = 4 + 1 + static_cast<unsigned char>(reply[4]) + 2u; break;
    default: return false;
  }
  // Nothing may follow the reply before our request: the server speaks second.
  return need(total) && have == total;
}

bool HeadAnswered(os::TcpStream& stream, const ProbeTarget& target) {
  // The Host header omits the scheme's default port and brackets any host containing a colon, so
  // "::1" on port 8080 gives "[::1]:8080".
  const bool default_port = target.port == (target.secure ? 443 : 80);
  const bool ipv6 = target.host.find(':') != std::string::npos;
  const std::string host = (ipv6 ? "[" + target.host + "]" : target.host) +
                           (default_port ? "" : ":" + std::to_string(target.port));
  const std::string request = "HEAD " + target.path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nUser-Agent: Varnel/1.0\r\nConnection: close\r\n\r\n";
  if (!stream.SendAll(request)) return false;
  std::string headers;
  char buffer[4096];
  while (headers.find("\r\n\r\n") == std::string::npos) {
    const std::size_t n = stream.Receive(buffer, sizeof buffer);
    if (n == 0 || headers.size() + n > kMaxHeaderBytes) return false;
    headers.append(buffer, n);
  }
  // Any status counts as an answer: "HTTP/1.x NNN".
  return headers.size() >= 12 && headers.compare(0, 7, "HTTP/1.") == 0 && headers[8] == ' ' &&
         headers[9] >= '1' && headers[9] <= '9' && headers[10] >= '0' && headers[10] <= '9' &&
         headers[11] >= '0' && headers[11] <= '9';
}

}  // namespace

std::optional<ProbeTarget> ParseProbeUrl(const std::string& url) {
  if (!SafeUrlBytes(url)) return std::nullopt;
  // The scheme is matched case-insensitively here but case-sensitively in the tunnel reading.
  if (StartsWithNoCase(url, "https://")) return SplitRest(url.substr(8), true, false);
  if (StartsWithNoCase(url, "http://")) return SplitRest(url.substr(7), false, false);
  return std::nullopt;
}

std::optional<ProbeTarget> ParseTunnelProbeUrl(const std::string& url) {
  if (!SafeUrlBytes(url)) return std::nullopt;
  if (url.rfind("https://", 0) == 0) return SplitRest(url.substr(8), true, true);
  if (url.rfind("http://", 0) == 0) return SplitRest(url.substr(7), false, true);
  return SplitRest(url, true, true);
}

std::optional<std::uint64_t> ProbeThroughSocks(const os::Os& system, std::uint16_t socks_port,
                                               const ProbeTarget& target, std::uint32_t timeout_ms) {
  if (system.tcp == nullptr || socks_port == 0) return std::nullopt;
  os::Clock& clock = system.Time();
  // The start time is taken before the connect, so the delay includes the loopback connect, the
  // SOCKS handshake and TLS.
  const std::uint64_t started = clock.NowMs();
  std::unique_ptr<os::TcpStream> stream = system.tcp->ConnectLoopback(socks_port, timeout_ms);
  if (!stream || !SocksConnect(*stream, target)) return std::nullopt;
  // TLS runs inside the tunneled stream, using the target host as the server name.
  if (target.secure && !stream->StartTls(target.host)) return std::nullopt;
  if (!HeadAnswered(*stream, target)) return std::nullopt;
  return clock.NowMs() - started;
}

int SocksDelayProbe(const os::Os& system, std::uint16_t socks_port, const std::string& url) {
  const std::optional<ProbeTarget> target = ParseProbeUrl(url);
  if (!target) return -1;
  const std::optional<std::uint64_t> ms = ProbeThroughSocks(system, socks_port, *target, kSocksProbeMs);
  // A zero delay counts as a failure here.
  if (!ms || *ms == 0) return -1;
  // The delay is clamped to the largest int.
  return *ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(*ms);
}

int TunnelSocksDelayProbe(const os::Os& system, std::uint16_t socks_port, const std::string& url) {
  if (socks_port == 0) return -1;
  const std::optional<ProbeTarget> target = ParseTunnelProbeUrl(url);
  if (!target) return -1;
  const std::optional<std::uint64_t> ms = ProbeThroughSocks(system, socks_port, *target, kTunnelProbeMs);
  if (!ms) return -1;
  // A zero delay is reported as 1 ms, so a success is never mistaken for -1.
  if (*ms == 0) return 1;
  return *ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(*ms);
}

}  // namespace varnel
