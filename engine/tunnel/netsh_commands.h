#pragma once
// The netsh command lines that configure the tunnel adapter. An adapter name goes
// between double quotes on a cmd.exe line: one holding a quote or a percent sign
// could end the quoting or expand a variable, so it is refused (empty result, logged).
#include <cstddef>
#include <cstdint>
#include <string>

namespace varnel {

bool IsCommandSafeAdapterName(const std::string& name);

std::string SetTunnelAddressCommand(const std::string& name);
std::string EnableInterfaceCommand(const std::string& name);
std::string SetTunnelMetricCommand(const std::string& name);
std::string AddTunnelDefaultRouteCommand(const std::string& name);

// The same, naming the interface by its index (netsh's ipv4 and ipv6 contexts take a
// name or an index): what the connect uses for the tunnel adapter once found, since a
// rename cannot redirect an index.
std::string SetTunnelAddressCommand(std::uint32_t index);
std::string SetTunnelMetricCommand(std::uint32_t index);
std::string AddTunnelDefaultRouteCommand(std::uint32_t index);
std::string DeleteDnsCommand(const char* family, std::uint32_t index);
std::string SetDnsStaticCommand(const char* family, std::uint32_t index, const std::string& server);
std::string AddDnsCommand(const char* family, std::uint32_t index, const std::string& server, size_t position);

// Resolver commands; `family` is "ipv4" or "ipv6".
std::string DeleteDnsCommand(const char* family, const std::string& name);
std::string SetDnsDhcpCommand(const char* family, const std::string& name);
std::string SetDnsStaticCommand(const char* family, const std::string& name, const std::string& server);
// `position` is the 1-based place in the list (2 for the second server).
std::string AddDnsCommand(const char* family, const std::string& name, const std::string& server, size_t position);

}  // namespace varnel
