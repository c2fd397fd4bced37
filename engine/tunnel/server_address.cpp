/*
 * Pulls the VPN server's host out of an Xray configuration text by pattern search, without parsing
 * the JSON. Each windowed pattern finds a key, then an "address" or "endpoint" value within a
 * fixed number of bytes after it. The first pattern that gives a non-loopback host decides the
 * result.
 */
#include "engine/tunnel/server_address.h"

#include <iostream>

#include "engine/support/text_pattern.h"
#include "engine/support/windowed_search.h"

namespace varnel {
namespace {

// Drops a port and IPv6 brackets from an address value.
std::string HostOf(const std::string& candidate) {
  // "[2001:db8::1]:443" gives "2001:db8::1".
  if (candidate.size() > 2 && candidate[0] == '[') {
    const size_t close = candidate.find(']');
    if (close != std::string::npos) return candidate.substr(1, close - 1);
  }
  const size_t colon = candidate.find(':');
  // Needs exactly one colon, not in front: "example.com:443" gives "example.com", while a bare
  // IPv6 address has several colons and comes back whole.
  if (colon != std::string::npos && colon != 0 && candidate.find(':', colon + 1) == std::string::npos) {
    return candidate.substr(0, colon);
  }
  return candidate;
}

}  // namespace

bool IsDottedQuad(const std::string& text) {
  static const TextPattern kDottedQuad(R"re(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)re");
  return kDottedQuad.FullMatch(text);
}

std::string ExtractServerAddress(const std::string& config) {
  // Each is  key [\s\S]{0,N}? "address"...  searched without per-key matcher threads.
  static const WindowedPattern kPatterns[] = {
      WindowedPattern(R"re("outbounds")re", 2000, R"re("address"\s*:\s*"([^"]+)")re"),
      WindowedPattern(R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)")re", 1000,
                      R"re("address"\s*:\s*"([^"]+)")re"),
      WindowedPattern(R"re("vnext")re", 1000, R"re("address"\s*:\s*"([^"]+)")re"),
      WindowedPattern(R"re("servers")re", 1000, R"re("address"\s*:\s*"([^"]+)")re"),
      WindowedPattern(R"re("protocol"\s*:\s*"wireguard")re", 2000, R"re("endpoint"\s*:\s*"([^"]+)")re"),
  };
  // Patterns are tried in array order, so the generic "outbounds" search is tried before the
  // protocol-specific ones.
  for (const WindowedPattern& pattern : kPatterns) {
    TextMatch match;
    if (!pattern.Search(config, &match)) continue;
    const std::string host = HostOf(match.Group(config, 1));
    // A loopback value moves on to the next pattern, not to a later match of the same pattern.
    if (host == "127.0.0.1" || host == "localhost" || host == "::1") continue;
    std::cerr << "VPN Service: Extracted server address: " << host << std::endl;
    return host;
  }
  // The configuration holds credentials: say that it was not understood, never what it says.
  std::cerr << "VPN Service: Could not extract server address. Dumping first 500 chars of config:"
            << std::endl;
  return std::string();
}

}  // namespace varnel
