#include "engine/tunnel/network_cleanup.h"

#include <algorithm>

#include "engine/support/tunnel_log.h"
#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/route_probes.h"
#include "engine/tunnel/tunnel_adapter_name.h"

namespace varnel {

void DeleteHostRoutes(os::RouteTable& routes, const std::vector<std::string>& addresses) {
  if (addresses.empty()) return;
  const os::Ipv4Routes table = routes.ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) return;
  std::vector<os::Ipv4> targets;
  for (const std::string& text : addresses) {
    if (const std::optional<os::Ipv4> address = ParseIpv4(text)) targets.push_back(*address);
  }
  for (const os::RouteRow& row : table.rows) {
    if (row.mask != 0xffffffffu) continue;
    if (std::find(targets.begin(), targets.end(), row.destination) == targets.end()) continue;
    routes.DeleteRoute(row);
  }
}

int DropAdapterDefaultRoutes(const os::Os& system) {
  if (system.routes == nullptr) return 0;
  const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) return 0;
  int dropped = 0;
  for (const os::RouteRow& row : table.rows) {
    if (row.destination != 0 || row.mask != 0) continue;
    const bool ours = tunnel_index != 0 ? row.if_index == tunnel_index : row.next_hop == kTunnelGateway;
    if (ours && system.routes->DeleteRoute(row)) ++dropped;
  }
  if (dropped > 0) TunnelLog("fast-disconnect: dropped " + std::to_string(dropped) + " Varnel default route(s)");
  return dropped;
}

bool ClearAdapterAddress(os::AdapterTable& adapters) {
  const os::AdapterListing listing = adapters.QueryAdapters(os::AdapterQuery::kIpv4WithPrefixes);
  if (!listing.ok) return false;
  bool cleared = false;
  for (const os::AdapterInfo& adapter : listing.adapters) {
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
