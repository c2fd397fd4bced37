/*
 * Manages one named firewall rule that opens Xray's inbound TCP ports to the local subnet.
 * SharedInboundPorts keeps only the requested ports that the configuration declares as inbounds.
 * EnableLanProxySharing deletes any earlier rule under the same name and adds a new one, and
 * DisableLanProxySharing deletes it again.
 */
#include "engine/tunnel/lan_sharing.h"

#include <algorithm>
#include <string>

#include "engine/support/command_exec.h"
#include "engine/support/socks_inbound.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"

namespace varnel {
namespace {

constexpr char kRuleName[] = "Varnel Proxy Sharing";
constexpr std::uint32_t kAddTimeoutMs = 15000;
constexpr std::uint32_t kDeleteTimeoutMs = 1200;

}  // namespace

void DisableLanProxySharing(os::CommandRunner& runner, bool rule_added) {
  const std::string command = std::string("netsh advfirewall firewall delete rule name=\"") + kRuleName + "\"";
  // The first delete logs no failure; only when this session added the rule does a failure lead to
  // one more attempt, and that one is logged.
  if (!RunHiddenCommand(runner, command, kDeleteTimeoutMs, false) && rule_added) {
    RunHiddenCommand(runner, command, kDeleteTimeoutMs, true);
  }
}

std::vector<std::int32_t> SharedInboundPorts(std::string_view config, const std::vector<std::int32_t>& requested) {
  std::vector<std::int32_t> inbound;
  ForEachInboundPort(config, [&](json::Span digits) {
    std::int32_t port = 0;
    for (const char c : digits.In(config)) {
      port = port * 10 + (c - '0');
      // A value past 65535 returns from the lambda before the push, so that port never matches a
      // requested one.
      if (port > 65535) return;
    }
    inbound.push_back(port);
  });
  std::vector<std::int32_t> shared;
  for (const std::int32_t port : requested) {
    if (std::find(inbound.begin(), inbound.end(), port) != inbound.end()) {
      shared.push_back(port);
    } else {
      TunnelLog("proxy-share: port " + std::to_string(port) + " is not an Xray inbound; not opened");
    }
  }
  return shared;
}

void EnableLanProxySharing(os::CommandRunner& runner, const std::vector<std::int32_t>& ports,
                           const std::filesystem::path& xray) {
  // Called with rule_added false, so a failed delete here is neither retried nor logged.
  DisableLanProxySharing(runner);
  if (ports.empty()) return;
  const std::string program = PathUtf8(xray);
  // Between double quotes on a cmd.exe line: a quote or a percent sign could escape them.
  if (program.empty() || program.find_first_of("\"%") != std::string::npos) {
    TunnelLog("proxy-share: Xray's path cannot be named in a firewall rule; nothing opened");
    return;
  }
  std::string list;
  for (std::int32_t port : ports) {
    if (!list.empty()) list += ",";
    list += std::to_string(port);
  }
  const std::string add = std::string("netsh advfirewall firewall add rule name=\"") + kRuleName +
                          "\" dir=in action=allow program=\"" + program + "\" protocol=TCP localport=" + list +
                          " profile=private,domain remoteip=LocalSubnet";
  TunnelLog("proxy-share: opening firewall for ports " + list);
  RunHiddenCommand(runner, add, kAddTimeoutMs, true);
}

}  // namespace varnel
