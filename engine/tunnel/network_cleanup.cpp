/*
 * Takes the tunnel's host routes, default routes and address off the machine by deleting rows
 * through the system route and adapter tables. When the route table cannot be read, each route
 * function turns to the route command line instead, so a failed read still removes what it can.
 * The tunnel adapter is located through the route probes, so a LUID pinned with PinTunnelAdapter
 * decides which interface counts as the tunnel's.
 */
#include "engine/tunnel/network_cleanup.h"

#include <algorithm>

#include "engine/support/command_exec.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/route_probes.h"
#include "engine/tunnel/tunnel_adapter_name.h"

namespace varnel {

namespace {

// Each route command gets at most 15 seconds.
constexpr std::uint32_t kRouteToolTimeoutMs = 15000;

// Does nothing when the system has no command runner.
void RunRouteTool(const os::Os& system, const std::string& command) {
  if (system.commands != nullptr) RunHiddenCommand(*system.commands, command, kRouteToolTimeoutMs, false);
}

}  // namespace

void DeleteHostRoutes(const os::Os& system, const std::vector<std::string>& addresses, const std::string& gateway) {
  if (addresses.empty() || system.routes == nullptr) return;
  std::vector<os::Ipv4> targets;
  // Entries that do not parse as IPv4 are dropped silently, so only parsed addresses are matched
  // or handed to the route tool.
  for (const std::string& text : addresses) {
    if (const std::optional<os::Ipv4> address = ParseIpv4(text)) targets.push_back(*address);
  }
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) {
    // The route tool needs a gateway, so without a parseable one nothing is deleted.
    if (!ParseIpv4(gateway)) return;
    for (os::Ipv4 target : targets) {
      RunRouteTool(system, "route DELETE " + FormatIpv4(target) + " MASK 255.255.255.255 " + gateway);
    }
    return;
  }
  for (const os::RouteRow& row : table.rows) {
    if (row.mask != 0xffffffffu) continue;
    if (std::find(targets.begin(), targets.end(), row.destination) == targets.end()) continue;
    system.routes->DeleteRoute(row);
  }
}

int DropAdapterDefaultRoutes(const os::Os& system) {
  if (system.routes == nullptr) return 0;
  // Without the adapter no default route can be the tunnel's: one through 10.0.85.1
  // then belongs to a network that uses that address itself.
  const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
  if (tunnel_index == 0) return 0;
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) {
    RunRouteTool(system, "route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1 IF " + std::to_string(tunnel_index));
    return 0;
  }
  int dropped = 0;
  for (const os::RouteRow& row : table.rows) {
    if (row.destination != 0 || row.mask != 0 || row.if_index != tunnel_index) continue;
    // Only deletions the table reports as done are counted.
    if (system.routes->DeleteRoute(row)) ++dropped;
  }
  if (dropped > 0) TunnelLog("fast-disconnect: dropped " + std::to_string(dropped) + " Varnel default route(s)");
  return dropped;
}

bool ClearAdapterAddress(os::AdapterTable& adapters) {
  const os::AdapterListing listing = adapters.QueryAdapters(os::AdapterQuery::kIpv4WithPrefixes);
  if (!listing.ok) return false;
  bool cleared = false;
  for (const os::AdapterInfo& adapter : listing.adapters) {
    // Checks every adapter with a tunnel name, not only the one FindTunnelAdapter would pick, so
    // the address also goes from other "Varnel N" adapters and from a holder adapter.
    if (!IsTunnelAdapterName(adapter.friendly_name)) continue;
    for (const os::Ipv4Unicast& unicast : adapter.ipv4_unicast) {
      if (unicast.address != kTunnelAddress) continue;
      if (adapters.DeleteUnicastAddress(adapter.luid, adapter.if_index, unicast.address)) {
        TunnelLog("fast-disconnect: cleared Varnel address 10.0.85.2");
        cleared = true;
      }
    }
  }
  return cleared;
}

}  // namespace varnel
