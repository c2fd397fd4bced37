#include "engine/tunnel/netsh_commands.h"

#include "engine/support/tunnel_log.h"

namespace varnel {
namespace {

// `head` + name + `tail`, or empty for a name that cannot be quoted safely.
std::string WithName(const char* head, const std::string& name, const char* tail) {
  if (!IsCommandSafeAdapterName(name)) {
    TunnelLog("refusing adapter name with a double quote or percent sign in a command line");
    return std::string();
  }
  return head + name + tail;
}

}  // namespace

bool IsCommandSafeAdapterName(const std::string& name) {
  return name.find('"') == std::string::npos && name.find('%') == std::string::npos;
}

std::string SetTunnelAddressCommand(const std::string& name) {
  return WithName("netsh interface ip set address name=\"", name,
                  "\" source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none");
}

std::string EnableInterfaceCommand(const std::string& name) {
  return WithName("netsh interface set interface name=\"", name, "\" admin=ENABLED");
}

std::string SetTunnelMetricCommand(const std::string& name) {
  return WithName("netsh interface ipv4 set interface interface=\"", name, "\" metric=1");
}

std::string AddTunnelDefaultRouteCommand(const std::string& name) {
  return WithName("netsh interface ip add route 0.0.0.0/0 \"", name, "\" 10.0.85.1 metric=1");
}

}  // namespace varnel
