/*
 * Builds netsh command lines for the tunnel adapter's address, metric and default route, and for
 * each adapter's DNS servers. Overloads that take a name quote it and return an empty string when
 * IsCommandSafeAdapterName refuses it. Overloads that take an interface index insert the digits
 * unquoted and are never refused. An empty result means no command.
 */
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
  // Only a double quote and a percent sign are refused; any other character, spaces included, can
  // sit inside the quotes.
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

std::string DeleteDnsCommand(const char* family, const std::string& name) {
  return WithName((std::string("netsh interface ") + family + " delete dns name=\"").c_str(), name, "\" all");
}

std::string SetDnsDhcpCommand(const char* family, const std::string& name) {
  return WithName((std::string("netsh interface ") + family + " set dns name=\"").c_str(), name, "\" dhcp");
}

std::string SetDnsStaticCommand(const char* family, const std::string& name, const std::string& server) {
  const std::string command =
      WithName((std::string("netsh interface ") + family + " set dns name=\"").c_str(), name, "\" static ");
  // The empty check keeps a refused name from turning into a command line that holds only the
  // server and its options.
  return command.empty() ? command : command + server + " primary validate=no";
}

std::string AddDnsCommand(const char* family, const std::string& name, const std::string& server, size_t position) {
  const std::string command =
      WithName((std::string("netsh interface ") + family + " add dns name=\"").c_str(), name, "\" ");
  // `position` is the 1-based slot in the server list: callers pass 2 for the second server, after
  // the primary set by SetDnsStaticCommand.
  return command.empty() ? command : command + server + " index=" + std::to_string(position) + " validate=no";
}

std::string SetTunnelAddressCommand(std::uint32_t index) {
  // Same command as the name overload, with the interface index in place of the quoted name.
  return "netsh interface ip set address name=" + std::to_string(index) +
         " source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none";
}

std::string SetTunnelMetricCommand(std::uint32_t index) {
  return "netsh interface ipv4 set interface interface=" + std::to_string(index) + " metric=1";
}

std::string AddTunnelDefaultRouteCommand(std::uint32_t index) {
  return "netsh interface ip add route 0.0.0.0/0 " + std::to_string(index) + " 10.0.85.1 metric=1";
}

std::string DeleteDnsCommand(const char* family, std::uint32_t index) {
  // The index form needs no quoting, so it never returns an empty string.
  return std::string("netsh interface ") + family + " delete dns name=" + std::to_string(index) + " all";
}

std::string SetDnsStaticCommand(const char* family, std::uint32_t index, const std::string& server) {
  return std::string("netsh interface ") + family + " set dns name=" + std::to_string(index) + " static " + server +
         " primary validate=no";
}

std::string AddDnsCommand(const char* family, std::uint32_t index, const std::string& server, size_t position) {
  return std::string("netsh interface ") + family + " add dns name=" + std::to_string(index) + " " + server +
         " index=" + std::to_string(position) + " validate=no";
}

}  // namespace varnel
