#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/tunnel/dns_block.h"

namespace varnel {

// What the tunnel-mode rewrite needs from the session besides the configuration.
struct TunnelRewriteInput {
  std::string panel_host;  // empty: the built-in panel host
  std::vector<std::string> direct_domains;
  std::vector<std::string> blocked_apps;
};

struct TunnelRewriteOutput {
  std::string config;
  std::vector<std::string> configured_dns_servers;
};

// The configuration Xray runs with in tunnel mode: loopback listeners, statistics and
// API on, DNS forced to public resolvers, bypass routing rules, an API inbound.
TunnelRewriteOutput RewriteTunnelConfig(const TunnelRewriteInput& input, const std::string& config);

bool InjectRoutingRules(std::string& config, const std::string& server_address,
                        const std::vector<std::string>& direct_hosts,
                        const std::vector<std::string>& blocked_apps);
std::string BuildDirectHostRules(const std::vector<std::string>& hosts);
std::string BuildProcessRules(const std::vector<std::string>& apps);

// Xray's local SOCKS port as tun2socks must reach it; 10807 when none is found.
std::uint16_t DetectTunnelSocksPort(const std::string& config);

}  // namespace varnel
