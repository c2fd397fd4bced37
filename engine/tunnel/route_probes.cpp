#include "engine/tunnel/route_probes.h"

#include "engine/support/text_pattern.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/tunnel_adapter_name.h"

namespace varnel {
namespace {

// Destination and mask are both 0.0.0.0.
bool IsDefaultRoute(const os::RouteRow& row) { return row.destination == 0 && row.mask == 0; }

bool IsTunnelDefaultRoute(const os::RouteRow& row, std::uint32_t tunnel_index) {
  return IsDefaultRoute(row) && IsTunnelRoute(row, tunnel_index);
}

// The physical default route: lowest metric among default routes that have a real next
// hop and are not the tunnel's; the first in table order wins a tie.
const os::RouteRow* PickPhysicalDefault(const os::Ipv4Routes& table, std::uint32_t tunnel_index) {
  const os::RouteRow* best = nullptr;
  for (const os::RouteRow& row : table.rows) {
    // Defaults with next hop 0 (on-link) are skipped, as they give no gateway address.
    if (!IsDefaultRoute(row) || row.next_hop == 0 || IsTunnelRoute(row, tunnel_index)) continue;
    // Strict less-than keeps the earlier row on a tie: with metrics 25, 10, 10 the second row
    // wins.
    if (best == nullptr || row.metric1 < best->metric1) best = &row;
  }
  return best;
}

const char* YesNo(bool value) { return value ? "yes" : "no"; }

}  // namespace

bool IsTunnelRoute(const os::RouteRow& row, std::uint32_t tunnel_index) {
  // Either test is enough; with index 0 the interface test is off.
  return row.next_hop == kTunnelGateway || (tunnel_index != 0 && row.if_index == tunnel_index);
}

std::uint32_t FindTunnelAdapterIndex(os::AdapterTable& adapters) {
  // Uses the IPv4 listing, whereas FindTunnelAdapterName lists every interface.
  const os::AdapterListing listing = adapters.QueryAdapters(os::AdapterQuery::kIpv4WithPrefixes);
  if (!listing.ok) return 0;
  const os::AdapterInfo* tunnel = FindTunnelAdapter(listing.adapters);
  return tunnel != nullptr ? tunnel->if_index : 0;
}

std::string FindTunnelAdapterName(os::AdapterTable& adapters) {
  const os::AdapterListing listing = adapters.QueryAdapters(os::AdapterQuery::kAllInterfaces);
  if (!listing.ok) return std::string();
  return FindTunnelAdapterName(listing.adapters);
}

std::string FindPhysicalGateway(const os::Os& system) {
  if (system.routes != nullptr) {
    const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
    if (table.outcome == os::RouteRead::kOk) {
      const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
      // When the read fails or there is no physical default, control falls through to the ipconfig
      // text.
      if (const os::RouteRow* row = PickPhysicalDefault(table, tunnel_index)) return FormatIpv4(row->next_hop);
    }
  }
  std::string output;
  if (system.commands == nullptr || !system.commands->ReadCommandOutput("ipconfig", &output)) return std::string();
  // An IPv6 gateway may come first, the IPv4 one on the continuation line.
  static const TextPattern kGatewayLine(
      R"re(Default Gateway[^:]*:[\s]+(?:[0-9A-Fa-f]*:[0-9A-Fa-f:%.]*\s+)?(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))re");
  for (const TextMatch& match : kGatewayLine.FindAll(output)) {
    const std::string gateway = match.Group(output, 1);
    // The tunnel's own adapter lists 10.0.85.1; an on-link default lists 0.0.0.0.
    const std::optional<os::Ipv4> parsed = ParseIpv4(gateway);
    if (!parsed || *parsed == 0 || *parsed == kTunnelGateway) continue;
    TunnelLog("diag: gateway from ipconfig fallback=" + gateway);
    return gateway;
  }
  return std::string();
}

std::string GetPhysicalUplinkFingerprint(const os::Os& system) {
  if (system.routes == nullptr) return std::string();
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) return std::string();
  const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
  const os::RouteRow* row = PickPhysicalDefault(table, tunnel_index);
  if (row == nullptr) return std::string();
  return FormatIpv4(row->next_hop) + "|" + std::to_string(row->if_index);
}

bool TunnelAdapterHasAddress(os::AdapterTable& adapters) {
  const os::AdapterListing listing = adapters.QueryAdapters(os::AdapterQuery::kIpv4WithPrefixes);
  if (!listing.ok) return false;
  const os::AdapterInfo* tunnel = FindTunnelAdapter(listing.adapters);
  if (tunnel == nullptr) return false;
  for (const os::Ipv4Unicast& unicast : tunnel->ipv4_unicast) {
    if (unicast.address == kTunnelAddress) return true;
  }
  return false;
}

bool HasTunnelDefaultRoute(const os::Os& system) {
  if (system.routes == nullptr) return false;
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) return false;
  const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
  for (const os::RouteRow& row : table.rows) {
    if (IsTunnelDefaultRoute(row, tunnel_index)) return true;
  }
  return false;
}

bool IsTunnelDefaultRouteWinning(const os::Os& system) {
  if (system.routes == nullptr) return false;
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) return false;
  const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
  bool any_tunnel = false;
  // lowest_all includes the tunnel's own routes, so the tunnel wins exactly when its best metric
  // equals the overall lowest. Tunnel 5 against physical 25 gives true, and a tie at 25 also gives
  // true.
  std::uint32_t lowest_all = UINT32_MAX;
  std::uint32_t lowest_tunnel = UINT32_MAX;
  for (const os::RouteRow& row : table.rows) {
    if (!IsDefaultRoute(row)) continue;
    if (row.metric1 < lowest_all) lowest_all = row.metric1;
    if (IsTunnelDefaultRoute(row, tunnel_index)) {
      any_tunnel = true;
      if (row.metric1 < lowest_tunnel) lowest_tunnel = row.metric1;
    }
  }
  return any_tunnel && lowest_tunnel <= lowest_all;
}

bool IsBestRouteViaTunnel(const os::Os& system) {
  if (system.routes == nullptr) return false;
  // Asks the system which route it would use to reach 1.0.0.1.
  const os::BestRoute best = system.routes->FindBestRoute(kOutsideProbe);
  if (best.error != 0) {
    TunnelLog("diag: GetBestRoute(1.0.0.1) failed err=" + std::to_string(best.error) +
              " (ignored if table metric wins)");
    return false;
  }
  TunnelLog("diag: best_route 1.0.0.1 via " + FormatIpv4(best.row.next_hop) +
            " if=" + std::to_string(best.row.if_index) + " metric=" + std::to_string(best.row.metric1));
  const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
  if (tunnel_index != 0) return best.row.if_index == tunnel_index;
  return best.row.next_hop == kTunnelGateway;
}

bool HasIpv6DefaultRoute(os::RouteTable& routes) { return routes.HasIpv6DefaultRoute(); }

void LogIpv4DefaultRoutes(os::RouteTable& routes) {
  const os::Ipv4Routes table = routes.ReadIpv4Routes();
  // A sizing failure and any other read failure get separate log lines.
  if (table.outcome == os::RouteRead::kSizingFailed) {
    TunnelLog("diag: GetIpForwardTable size failed");
    return;
  }
  if (table.outcome != os::RouteRead::kOk) {
    TunnelLog("diag: GetIpForwardTable failed");
    return;
  }
  int count = 0;
  for (const os::RouteRow& row : table.rows) {
    if (!IsDefaultRoute(row)) continue;
    TunnelLog("diag: IPv4 default via " + FormatIpv4(row.next_hop) + " if=" + std::to_string(row.if_index) +
              " metric=" + std::to_string(row.metric1));
    ++count;
  }
  TunnelLog("diag: IPv4 default route count=" + std::to_string(count));
}

void LogConnectDiagnostics(const os::Os& system, const std::string& physical_gateway,
                           const std::string& server_bypass_address) {
  os::AdapterTable* adapters = system.adapters;
  TunnelLog("=== connect diagnostics begin ===");
  // The adapter lines read "no" when there is no adapter table.
  TunnelLog(std::string("diag: adapter_listed=") +
            YesNo(adapters != nullptr && !FindTunnelAdapterName(*adapters).empty()));
  TunnelLog(std::string("diag: adapter_ip_10.0.85.2=") + YesNo(adapters != nullptr && TunnelAdapterHasAddress(*adapters)));
  TunnelLog(std::string("diag: default_listed_Varnel=") + YesNo(HasTunnelDefaultRoute(system)));
  TunnelLog(std::string("diag: default_metric_wins=") + YesNo(IsTunnelDefaultRouteWinning(system)));
  const bool via_tunnel = IsBestRouteViaTunnel(system);
  TunnelLog(std::string("diag: best_route_via_Varnel=") + YesNo(via_tunnel));
  TunnelLog(std::string("diag: ipv6_default_present=") +
            YesNo(system.routes != nullptr && system.routes->HasIpv6DefaultRoute()));
  TunnelLog("diag: physical_gateway=" + (physical_gateway.empty() ? std::string("(empty)") : physical_gateway));
  if (!server_bypass_address.empty()) TunnelLog("diag: server_bypass_ip=" + server_bypass_address);
  if (system.routes != nullptr) {
    LogIpv4DefaultRoutes(*system.routes);
  } else {
    // The same line a sizing failure writes, used when there is no route table at all.
    TunnelLog("diag: GetIpForwardTable size failed");
  }
  TunnelLog("=== connect diagnostics end ===");
}

}  // namespace varnel
