#pragma once
// Delay probes through a local SOCKS5 port: our own SOCKS5 CONNECT (by name, so the far
// side resolves it, as Xray would) and an HTTP/1.1 HEAD, over TLS for https. The delay
// runs from just before the connection to the SOCKS port to the response headers.
#include <cstdint>
#include <optional>
#include <string>

#include "engine/os/system_os.h"

namespace varnel {

struct ProbeTarget {
  std::string host;
  std::uint16_t port = 0;
  std::string path;  // "/...", with the query for the tunnel's reading; never the fragment
  bool secure = false;
};

// "http://" or "https://" URLs, as the system's URL cracker reads them (the port from
// the authority, else 80 or 443). Absent for another or no scheme, an empty host, a
// bad port, or a CR, LF, space, control or non-ASCII byte anywhere.
std::optional<ProbeTarget> ParseProbeUrl(const std::string& url);
// The tunnel probe's reading: a missing scheme means https; "host:port" takes the port;
// the query is sent with the path.
std::optional<ProbeTarget> ParseTunnelProbeUrl(const std::string& url);

// Milliseconds from the connect to the headers, absent when no HTTP answer came.
std::optional<std::uint64_t> ProbeThroughSocks(const os::Os& system, std::uint16_t socks_port,
                                               const ProbeTarget& target, std::uint32_t timeout_ms);

// At least 1 ms, or -1: 8 s limits; an answer within the same millisecond is -1.
int SocksDelayProbe(const os::Os& system, std::uint16_t socks_port, const std::string& url);
// At least 1 ms, or -1: 5 s limits; port 0 is -1; an answer within the same
// millisecond counts 1.
int TunnelSocksDelayProbe(const os::Os& system, std::uint16_t socks_port, const std::string& url);

}  // namespace varnel
