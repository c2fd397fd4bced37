#pragma once
// Routes that keep chosen destinations on the physical network while the tunnel
// holds the default route: host routes for names and addresses, subnet routes for
// the LAN ranges the configuration lists.
#include <string>
#include <vector>

#include "engine/os/system_os.h"
#include "engine/tunnel/lan_route_record.h"
#include "engine/tunnel/undo_record.h"

namespace varnel {

constexpr std::uint32_t kRouteCommandTimeoutMs = 15000;

// What one connect has routed past the tunnel; emptied at disconnect.
struct BypassState {
  std::string physical_gateway;            // found once per connect
  std::string server_address;              // the server's first address, routed by the connect
  std::vector<std::string> bypass_routes;  // host routes added, in order, no repeats
  bool resolver_routes_added = false;      // 8.8.8.8 and 1.1.1.1 went via the gateway
  // Routes of the machine that a "route DELETE" of this connect removed, to put back.
  std::vector<DisplacedRoute> displaced_routes;
  // LAN routes earlier connects left: theirs, not the machine's.
  std::vector<LeftLanRoute> left_lan_routes;
};

// "route DELETE <address>", keeping the rows it removes that are not the tunnel's.
void DeleteRouteRemembering(const os::Os& system, BypassState& state, const std::string& address);
// Puts back every remembered row the table no longer has, with its own metric on top of
// its interface's current one; forgets in the journal those confirmed in the table.
void RestoreDisplacedRoutes(const os::Os& system, BypassState& state);

// Every IPv4 address of `host` (the literal itself for a dotted quad), repeats
// dropped; empty when it does not resolve.
std::vector<std::string> ResolveHostAddresses(os::Resolver* resolver, const std::string& host);
// The first of them, or empty.
std::string ResolveServerAddress(os::Resolver* resolver, const std::string& host);

// Why a host route to `address` must not be made; empty when it may.
std::string UnsafeHostRouteReason(const std::string& address);

// The cached gateway, or the one found now (then cached); empty when none.
const std::string& EnsurePhysicalGateway(const os::Os& system, BypassState& state);

// Host routes via the physical gateway for a name, an address, or a "domain:" /
// "full:" rule; other rule kinds cannot be routed.
void AddHostBypassRoutes(const os::Os& system, BypassState& state, const std::string& entry);

// Subnet routes via the physical gateway for "a.b.c.d" or "a.b.c.d/len" entries. An
// entry whose destination and mask the machine already routes outside the tunnel
// (the LAN's own on-link route, say) is left alone: replacing it would send the LAN
// through the gateway until reboot. One an earlier connect left is renewed instead;
// each route added is recorded as left behind.
void AddLanBypassRoutes(const os::Os& system, BypassState& state, const std::vector<std::string>& subnets);

// The network and mask of a bypass-subnet entry as the route command takes them (the
// network unmasked, as written); false with `malformed` when no length can be read.
bool LanSubnetRoute(const std::string& entry, std::string* network, std::string* mask, bool* malformed);

}  // namespace varnel
