#include "engine/tunnel/tunnel_config.h"

#include <iostream>

#include "engine/support/json_insert.h"
#include "engine/support/socks_inbound.h"
#include "engine/support/text_pattern.h"
#include "engine/support/windowed_search.h"
#include "engine/support/tunnel_log.h"
#include "engine/support/xray_log_files.h"
#include "engine/tunnel/dns_block.h"
#include "engine/tunnel/panel_host.h"
#include "engine/tunnel/server_address.h"

namespace varnel {
namespace {

constexpr std::uint16_t kDefaultSocksPort = 10807;

// Inserted right after the first brace, so each ends in a comma for the members that follow.
constexpr char kStatsMember[] = "\n\"stats\": {},";
constexpr char kPolicyMember[] =
    "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },";
constexpr char kApiMember[] = "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },";
constexpr char kApiInbound[] =
    "\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
    "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    },";
// Sends the api inbound's traffic to the api outbound; always the first injected rule.
constexpr char kApiRule[] =
    "    {\n      \"type\": \"field\",\n      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n";
// The last injected rules: the two DNS addresses go direct, then all TCP and UDP goes to the
// proxy, so any rules already in the config come after a catch-all.
constexpr char kClosingRules[] =
    "    {\n      \"type\": \"field\",\n      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n      \"outboundTag\": \"direct\"\n"
    "    },\n    {\n      \"type\": \"field\",\n      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n"
    "    },\n";

// One rule sending one value direct, ending in a comma so more rules can follow.
std::string FieldRule(const std::string& key, const std::string& value) {
  return "    {\n      \"type\": \"field\",\n      \"" + key + "\": [\"" + value +
         "\"],\n      \"outboundTag\": \"direct\"\n    },\n";
}

void ForceDns(std::string& text, const std::vector<std::string>& configured) {
  if (ForceDnsServers(text)) {
    TunnelLog(std::string("Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=") +
              (configured.empty() ? std::string("Quad9") : configured.front()));
  }
}

void InsertApiInbound(std::string& text) {
  // Skipped when "dokodemo-door" already appears anywhere, so no second such inbound is added.
  if (text.size() <= 9 || text.find("dokodemo-door") != std::string::npos) return;
  const size_t inbounds = text.find("\"inbounds\"");
  if (inbounds == std::string::npos) return;
  const size_t open = text.find('[', inbounds);
  if (open == std::string::npos) return;
  InsertJsonItem(text, open, kApiInbound);
}

std::uint16_t PortOrZero(const std::string& digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    // Expects digits only, as the callers pass \d+ groups: "70000" returns 0 once the value passes
    // 65535, and "" gives 0.
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return 0;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string BuildDirectHostRules(const std::vector<std::string>& hosts) {
  std::string rules;
  for (const std::string& host : hosts) {
    // Dotted quads become ip rules; anything else becomes a domain rule.
    if (!host.empty()) rules += FieldRule(IsDottedQuad(host) ? "ip" : "domain", host);
  }
  return rules;
}

std::string BuildProcessRules(const std::vector<std::string>& apps) {
  std::string rules;
  for (const std::string& app : apps) {
    if (app.empty()) continue;
    // Only the file name after the last slash or backslash is matched: "C:\Apps\game.exe" becomes
    // "game.exe".
    const size_t slash = app.find_last_of("\\/");
    const std::string name = slash == std::string::npos ? app : app.substr(slash + 1);
    if (!name.empty()) rules += FieldRule("process", name);
  }
  return rules;
}

bool InjectRoutingRules(std::string& config, const std::string& server_address,
                        const std::vector<std::string>& direct_hosts,
                        const std::vector<std::string>& blocked_apps) {
  // With nothing to send direct, routing is left alone entirely, api rule included.
  if (server_address.empty() && direct_hosts.empty() && blocked_apps.empty()) return false;
  std::string rules = kApiRule;
  if (!server_address.empty()) {
    rules += FieldRule(IsDottedQuad(server_address) ? "ip" : "domain", server_address);
  }
  rules += BuildDirectHostRules(direct_hosts);
  rules += BuildProcessRules(blocked_apps);
  rules += kClosingRules;
  // Where a new array is built, the final rule must lose its trailing comma to close it.
  const std::string last_rule_closed = WithoutLastComma(rules);

  // A text under 9 bytes cannot hold "routing" and is treated as lacking it.
  const size_t routing = config.size() < 9 ? std::string::npos : config.find("\"routing\"");
  if (routing == std::string::npos) {
    return InsertAfterFirstBrace(
        config, "\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n" +
                    last_rule_closed + "  ]\n},");
  }
  const size_t rules_key = config.find("\"rules\"", routing);
  if (rules_key != std::string::npos) {
    const size_t open = config.find('[', rules_key);
    if (open == std::string::npos) return false;
    // The existing rules follow ours, so ours keep the separating comma, unless
    // there are none.
    InsertJsonItem(config, open, "\n" + rules);
    return true;
  }
  // A routing object without rules gets a new rules array right after its opening brace.
  const size_t brace = config.find('{', routing);
  if (brace == std::string::npos) return false;
  InsertJsonItem(config, brace, "\n  \"rules\": [\n" + last_rule_closed + "  ],");
  return true;
}

TunnelRewriteOutput RewriteTunnelConfig(const TunnelRewriteInput& input, const std::string& config) {
  TunnelRewriteOutput out;
  // Read from the original text, before ForceDns replaces the servers.
  out.configured_dns_servers = ExtractConfiguredDnsServers(config);
  std::string& text = out.config;
  text = config;
  const std::string server_address = ExtractServerAddress(config);

  static const TextPattern kIpv6Loopback(R"re("listen"\s*:\s*"\[::1\]")re");
  text = kIpv6Loopback.ReplaceAll(text, R"re("listen": "127.0.0.1")re");

  // The api member is checked before the api rule and api inbound are added; both contain "api" in
  // quotes and would hide its absence. Each member goes right after the first brace, so api ends
  // up first, then policy, then stats.
  if (text.find("\"stats\"") == std::string::npos) InsertAfterFirstBrace(text, kStatsMember);
  if (text.find("\"policy\"") == std::string::npos) InsertAfterFirstBrace(text, kPolicyMember);
  if (text.find("\"api\"") == std::string::npos) InsertAfterFirstBrace(text, kApiMember);

  ForceDns(text, out.configured_dns_servers);
  if (PinXrayLogFiles(&text)) TunnelLog("Xray log files pinned: no access log, errors to standard output");

  std::vector<std::string> direct_hosts;
  // The panel host is always the first direct host, the built-in one when the input names none.
  direct_hosts.push_back(input.panel_host.empty() ? std::string(kBuiltInPanelHost) : input.panel_host);
  direct_hosts.insert(direct_hosts.end(), input.direct_domains.begin(), input.direct_domains.end());

  if (InjectRoutingRules(text, server_address, direct_hosts, input.blocked_apps)) {
    std::cerr << "VPN Service: Added routing rules - VPN server (" << server_address
              << ") + app panel -> direct, all other -> proxy" << std::endl;
    if (!input.blocked_apps.empty()) {
      TunnelLog("Xray process bypass rules: " + std::to_string(input.blocked_apps.size()));
    }
    TunnelLog("Xray routing rules injected (api/stats + bypass)");
  } else {
    TunnelLog("WARNING: failed to inject Xray routing rules (stats will be 0)");
  }

  // Runs last, after the api member check.
  InsertApiInbound(text);
  return out;
}

std::uint16_t DetectTunnelSocksPort(const std::string& config) {
  // The key-gap-key searches, only for text the inbound reader cannot follow.
  static const TextPattern kTagged(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re");
  // A "port" at most 500 bytes after "protocol": "socks", else at most 300 bytes before it.
  static const WindowedPattern kSocksThenPort(R"re("protocol"\s*:\s*"socks")re", 500, R"re("port"\s*:\s*(\d+))re");
  static const WindowedPattern kPortThenSocks(R"re("port"\s*:\s*(\d+))re", 300, R"re("protocol"\s*:\s*"socks")re");
  std::cerr << "VPN Service: Analyzing config to find SOCKS port..." << std::endl;
  std::string digits;
  const char* found = nullptr;
  TextMatch match;
  const SocksInboundSearch search = FindSocksInbound(config, SocksInboundRule::kTaggedOrSocks);
  if (search.inbound) {
    digits = search.inbound->port_digits;
    found = search.inbound->found == SocksInboundFound::kTagged ? "VPN Service: Found tagged SOCKS inbound on port "
                                                                : "VPN Service: Found SOCKS protocol on port ";
  } else if (search.read_whole) {
    // No SOCKS inbound: the default below.
  } else if (kTagged.Search(config, &match)) {
    found = "VPN Service: Found tagged SOCKS inbound on port ";
  } else if (kSocksThenPort.Search(config, &match)) {
    found = "VPN Service: Found SOCKS protocol on port ";
  } else if (kPortThenSocks.Search(config, &match)) {
    found = "VPN Service: Found SOCKS port (reverse search) ";
  }
  if (found != nullptr && digits.empty()) digits = match.Group(config, 1);
  // 0 or more than 65535 would send tun2socks to a port nothing listens on.
  std::uint16_t port = found != nullptr ? PortOrZero(digits) : 0;
  if (port != 0) {
    std::cerr << found << port << std::endl;
  } else {
    std::cerr << "VPN Service: WARNING - Could not find SOCKS inbound in config, using default port "
              << kDefaultSocksPort << std::endl;
    port = kDefaultSocksPort;
  }
  std::cerr << "VPN Service: Xray SOCKS port detected as " << port << std::endl;
  return port;
}

}  // namespace varnel
