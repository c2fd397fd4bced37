#pragma once
#include <optional>
#include <string>

#include "engine/os/ipv4.h"

namespace varnel {

// Strict dotted IPv4 (four decimal bytes, each 0..255); absent otherwise.
std::optional<os::Ipv4> ParseIpv4(const std::string& text);
std::string FormatIpv4(os::Ipv4 address);

// Destinations that must never reach a route command: an address in this network
// (0/8), loopback, link-local, multicast, the broadcast address or the tunnel's own
// 10.0.85.0/24, and any prefix shorter than /1. Such a route would delete the
// machine's default routes, tie the tunnel's default route, or route the tunnel into
// itself. Returns why, or empty when the route is acceptable.
std::string UnsafeRouteReason(os::Ipv4 destination, os::Ipv4 mask);

// Whether the whole prefix lies in one private, shared or link-local range: the only
// ranges a configuration may route around the tunnel.
bool WithinPrivateRange(os::Ipv4 destination, os::Ipv4 mask);

}  // namespace varnel
