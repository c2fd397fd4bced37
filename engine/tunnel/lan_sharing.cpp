#include "engine/tunnel/lan_sharing.h"

#include <string>

#include "engine/support/command_exec.h"
#include "engine/support/tunnel_log.h"

namespace varnel {
namespace {

constexpr char kRuleName[] = "Varnel Proxy Sharing";
constexpr std::uint32_t kAddTimeoutMs = 15000;
constexpr std::uint32_t kDeleteTimeoutMs = 1200;

}  // namespace

void DisableLanProxySharing(os::CommandRunner& runner, bool rule_added) {
  const std::string command = std::string("netsh advfirewall firewall delete rule name=\"") + kRuleName + "\"";
  if (!RunHiddenCommand(runner, command, kDeleteTimeoutMs, false) && rule_added) {
    RunHiddenCommand(runner, command, kDeleteTimeoutMs, true);
  }
}

void EnableLanProxySharing(os::CommandRunner& runner, const std::vector<std::int32_t>& ports) {
  DisableLanProxySharing(runner);
  if (ports.empty()) return;
  std::string list;
  for (std::int32_t port : ports) {
    if (!list.empty()) list += ",";
    list += std::to_string(port);
  }
  const std::string add = std::string("netsh advfirewall firewall add rule name=\"") + kRuleName +
                          "\" dir=in action=allow protocol=TCP localport=" + list +
                          " profile=private,domain remoteip=LocalSubnet";
  TunnelLog("proxy-share: opening firewall for ports " + list);
  RunHiddenCommand(runner, add, kAddTimeoutMs, true);
}

}  // namespace varnel
