#pragma once
// The netsh command lines that configure the tunnel adapter. An adapter name goes
// between double quotes on a cmd.exe line: one holding a quote or a percent sign
// could end the quoting or expand a variable, so it is refused (empty result, logged).
#include <string>

namespace varnel {

bool IsCommandSafeAdapterName(const std::string& name);

std::string SetTunnelAddressCommand(const std::string& name);
std::string EnableInterfaceCommand(const std::string& name);
std::string SetTunnelMetricCommand(const std::string& name);
std::string AddTunnelDefaultRouteCommand(const std::string& name);

// Resolver commands; `family` is "ipv4" or "ipv6".
std::string DeleteDnsCommand(const char* family, const std::string& name);
std::string SetDnsDhcpCommand(const char* family, const std::string& name);
std::string SetDnsStaticCommand(const char* family, const std::string& name, const std::string& server);
// `position` is the 1-based place in the list (2 for the second server).
std::string AddDnsCommand(const char* family, const std::string& name, const std::string& server, size_t position);

}  // namespace varnel
