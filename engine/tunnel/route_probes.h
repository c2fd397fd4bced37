#pragma once
// Read-only probes of the machine's routing state that a connect relies on, and the
// diagnostic block written at its decisive points. Every failure reads as the
// negative answer.
#include <cstdint>
#include <string>

#include "engine/os/system_os.h"

namespace varnel {

constexpr os::Ipv4 kTunnelAddress = 0x0a005502u;  // 10.0.85.2
constexpr os::Ipv4 kTunnelGateway = 0x0a005501u;  // 10.0.85.1
constexpr os::Ipv4 kOutsideProbe = 0x01000001u;   // 1.0.0.1

// A route into the tunnel: through 10.0.85.1, or on the tunnel adapter's interface
// when its index is known (not 0).
bool IsTunnelRoute(const os::RouteRow& row, std::uint32_t tunnel_index);

// Interface index of the tunnel adapter among the IPv4 adapters; 0 when absent.
std::uint32_t FindTunnelAdapterIndex(os::AdapterTable& adapters);
// The tunnel adapter's friendly name among every interface; empty when absent.
std::string FindTunnelAdapterName(os::AdapterTable& adapters);

// The best IPv4 default route that is not the tunnel's, as "a.b.c.d", falling back to
// the English "ipconfig" text; empty when none.
std::string FindPhysicalGateway(const os::Os& system);
// "<next hop>|<interface index>" of that route, without the fallback; empty when none.
std::string GetPhysicalUplinkFingerprint(const os::Os& system);

bool TunnelAdapterHasAddress(os::AdapterTable& adapters);
bool HasTunnelDefaultRoute(const os::Os& system);
bool IsTunnelDefaultRouteWinning(const os::Os& system);
// Logs the route the system picks towards 1.0.0.1.
bool IsBestRouteViaTunnel(const os::Os& system);
bool HasIpv6DefaultRoute(os::RouteTable& routes);

void LogConnectDiagnostics(const os::Os& system, const std::string& physical_gateway,
                           const std::string& server_bypass_address);
void LogIpv4DefaultRoutes(os::RouteTable& routes);

}  // namespace varnel
