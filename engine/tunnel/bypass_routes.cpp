/*
 * Adds host and LAN routes that send chosen traffic through the physical gateway instead of the
 * tunnel, while keeping the machine's own routes recoverable. Before each route ADD,
 * DeleteRouteRemembering records every non-tunnel route to that destination in
 * BypassState::displaced_routes and in the undo journal, and only then deletes them.
 * RestoreDisplacedRoutes later re-adds those routes on their interfaces' current indexes, and
 * drops a journal entry only once its route is back. BypassState carries the physical gateway, the
 * host addresses already routed and the LAN routes left in place, so repeated calls skip done work
 * and never take their own routes for the machine's.
 */
#include "engine/tunnel/bypass_routes.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <vector>

#include "engine/support/command_exec.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/undo_journal.h"
#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/route_probes.h"
#include "engine/tunnel/server_address.h"

namespace varnel {
namespace {

bool Contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Without a command runner nothing runs and the result is false; otherwise the command is bounded
// by kRouteCommandTimeoutMs.
bool RunRoute(const os::Os& system, const std::string& command, bool log_failure) {
  if (system.commands == nullptr) return false;
  return RunHiddenCommand(*system.commands, command, kRouteCommandTimeoutMs, log_failure);
}

// The host a direct-domain entry names; empty for rule kinds a route cannot serve.
std::string HostOfEntry(const std::string& entry) {
  static const std::string kDomain = "domain:";
  static const std::string kFull = "full:";
  // A bare prefix such as "domain:" is not stripped: the size check needs at least one host
  // character, so it reaches the colon test and yields empty. Any other prefixed kind also
  // contains a colon and yields empty, while a bare name passes through unchanged.
  if (entry.size() > kDomain.size() && entry.compare(0, kDomain.size(), kDomain) == 0) {
    return entry.substr(kDomain.size());
  }
  if (entry.size() > kFull.size() && entry.compare(0, kFull.size(), kFull) == 0) return entry.substr(kFull.size());
  if (entry.find(':') != std::string::npos) return std::string();
  return entry;
}

// A route of the machine's with this destination and mask exists outside the tunnel.
bool RoutedOutsideTunnel(const os::Os& system, const BypassState& state, os::Ipv4 destination, os::Ipv4 mask) {
  if (system.routes == nullptr) return false;
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  // An unreadable table counts as no existing route, so the caller goes on to add its own.
  if (table.outcome != os::RouteRead::kOk) return false;
  const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
  for (const os::RouteRow& row : table.rows) {
    if (row.destination != destination || row.mask != mask) continue;
    if (IsTunnelRoute(row, tunnel_index)) continue;
    // LAN routes left behind by an earlier session do not count as the machine's, so they are
    // renewed rather than left alone.
    if (IsLeftLanRoute(state.left_lan_routes, row)) continue;
    return true;
  }
  return false;
}

// The route tool keeps a persistent route as an empty value named
// "dest,mask,gateway,metric" under this key.
constexpr char kPersistentRoutesKey[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\PersistentRoutes";

std::string PersistentRouteName(const os::RouteRow& row, std::uint32_t route_metric) {
  return FormatIpv4(row.destination) + "," + FormatIpv4(row.mask) + "," + FormatIpv4(row.next_hop) + "," +
         std::to_string(route_metric);
}

bool InPersistentStore(const os::Os& system, const os::RouteRow& row, std::uint32_t route_metric) {
  // Without a registry interface a route is treated as not persistent.
  return system.registry != nullptr &&
         system.registry->ReadValue(kPersistentRoutesKey, PersistentRouteName(row, route_metric)).has_value();
}

// The LUID of the interface with `index`; 0 when none is listed.
std::uint64_t LuidOfIndex(const os::Os& system, std::uint32_t index) {
  if (system.adapters == nullptr) return 0;
  const os::AdapterListing listing = system.adapters->QueryAdapters(os::AdapterQuery::kIpv4WithPrefixes);
  for (const os::AdapterInfo& adapter : listing.adapters) {
    // The first adapter carrying the index wins.
    if (adapter.if_index == index) return adapter.luid;
  }
  return 0;
}

// The routes as they go back: each on its interface's index of now (a reboot may have
// renumbered it); null where the interface is not there. One adapter read for all.
std::vector<std::optional<os::RouteRow>> RowsOfNow(const os::Os& system, const std::vector<DisplacedRoute>& displaced) {
  os::AdapterListing listing;
  if (system.adapters != nullptr) listing = system.adapters->QueryAdapters(os::AdapterQuery::kIpv4WithPrefixes);
  std::vector<std::optional<os::RouteRow>> rows;
  for (const DisplacedRoute& route : displaced) {
    std::optional<os::RouteRow> row = route.row;
    // A route with no recorded LUID, or any route when the adapter listing is unavailable, goes
    // back with its recorded index unchanged.
    if (route.luid != 0 && system.adapters != nullptr && listing.ok) {
      // Cleared first, so that a LUID no adapter carries now yields null and the route is skipped.
      row.reset();
      for (const os::AdapterInfo& adapter : listing.adapters) {
        if (adapter.luid != route.luid) continue;
        row = route.row;
        row->if_index = adapter.if_index;
        break;
      }
    }
    rows.push_back(row);
  }
  return rows;
}

}  // namespace

void DeleteRouteRemembering(const os::Os& system, BypassState& state, const std::string& address) {
  const std::optional<os::Ipv4> destination = ParseIpv4(address);
  if (destination && system.routes != nullptr) {
    const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
    if (table.outcome != os::RouteRead::kOk) {
      // What the delete would take could not be put back: leave it.
      TunnelLog("bypass: routing table unreadable; existing routes to " + address + " kept");
      return;
    }
    const std::uint32_t tunnel_index = system.adapters ? FindTunnelAdapterIndex(*system.adapters) : 0;
    for (const os::RouteRow& row : table.rows) {
      if (row.destination != *destination) continue;
      if (IsTunnelRoute(row, tunnel_index)) continue;
      // A route this connect made already (the server at 8.8.8.8, say) is not the machine's.
      const bool ours_already = address == state.server_address || Contains(state.bypass_routes, address);
      if (ours_already && row.mask == 0xffffffffu && FormatIpv4(row.next_hop) == state.physical_gateway) continue;
      if (IsLeftLanRoute(state.left_lan_routes, row)) continue;
      bool known = false;
      // A second delete for the same address does not record the same row twice.
      for (const DisplacedRoute& kept : state.displaced_routes) known = known || SameRouteRow(kept.row, row);
      if (known) continue;
      DisplacedRoute displaced{row, row.metric1};
      if (system.adapters != nullptr) {
        if (const std::optional<os::InterfaceMetric> interface = system.adapters->GetInterfaceMetric(row.if_index)) {
          // metric1 holds the route metric plus the interface metric, so the route's own part is
          // recovered by subtraction and floored at 0: e.g. 35 with an interface metric of 25
          // gives 10. Without an interface metric, metric1 is kept whole.
          displaced.route_metric = row.metric1 > interface->metric ? row.metric1 - interface->metric : 0;
        }
      }
      displaced.persistent = InPersistentStore(system, row, displaced.route_metric);
      // The LUID stays fixed when interface indexes are renumbered, which RowsOfNow relies on.
      displaced.luid = LuidOfIndex(system, row.if_index);
      // On file before the delete: after a crash the next start puts it back.
      UndoJournal::Instance().RecordDisplacedRoute(system, displaced);
      state.displaced_routes.push_back(displaced);
    }
  }
  // The delete runs whether or not any row was recorded, and its failure is not logged.
  RunRoute(system, "route DELETE " + address, false);
}

void RestoreDisplacedRoutes(const os::Os& system, BypassState& state) {
  if (state.displaced_routes.empty() || system.routes == nullptr) return;
  // Matches by SameRouteRow; after the adds, an unreadable table reports every route as missing,
  // so its journal entry is kept.
  auto in_table = [](const os::Ipv4Routes& table, const os::RouteRow& row) {
    if (table.outcome != os::RouteRead::kOk) return false;
    for (const os::RouteRow& now : table.rows) {
      if (SameRouteRow(now, row)) return true;
    }
    return false;
  };
  const std::vector<std::optional<os::RouteRow>> rows_now = RowsOfNow(system, state.displaced_routes);
  // One snapshot taken before any add serves every row's presence check.
  const os::Ipv4Routes before = system.routes->ReadIpv4Routes();
  for (size_t i = 0; i < state.displaced_routes.size(); ++i) {
    const DisplacedRoute& displaced = state.displaced_routes[i];
    const std::optional<os::RouteRow>& now = rows_now[i];
    if (!now) continue;  // its interface is not there (yet)
    // Unreadable table: the system refuses a row it still has.
    if (in_table(before, *now)) continue;
    if (displaced.persistent) {
      // Only the route tool writes both stores; its metric is the route's own.
      RunRoute(system,
               "route -p ADD " + FormatIpv4(now->destination) + " MASK " + FormatIpv4(now->mask) + " " +
                   FormatIpv4(now->next_hop) + " METRIC " + std::to_string(displaced.route_metric) + " IF " +
                   std::to_string(now->if_index),
               true);
      continue;
    }
    // The row form takes route plus interface metric, and the interface may still
    // carry the session's metric: below it the system refuses the row.
    os::RouteRow row = *now;
    // Example: a route metric of 10 on an interface now at 5 is added with metric1 15; with no
    // interface metric it goes in as 10.
    row.metric1 = displaced.route_metric;
    if (system.adapters != nullptr) {
      if (const std::optional<os::InterfaceMetric> interface = system.adapters->GetInterfaceMetric(row.if_index)) {
        row.metric1 += interface->metric;
      }
    }
    system.routes->AddRoute(row);
  }
  // Each entry leaves the journal only once its route is back; the rest wait for the
  // next start.
  const os::Ipv4Routes after = system.routes->ReadIpv4Routes();
  for (size_t i = 0; i < state.displaced_routes.size(); ++i) {
    const DisplacedRoute& displaced = state.displaced_routes[i];
    const std::optional<os::RouteRow>& now = rows_now[i];
    // A persistent route also needs its registry value back, looked up by the name built from the
    // recorded destination, mask, gateway and route metric.
    const bool stored = !displaced.persistent || InPersistentStore(system, displaced.row, displaced.route_metric);
    if (now && in_table(after, *now) && stored) {
      UndoJournal::Instance().ForgetDisplacedRoute(system, displaced.row);
    } else {
      TunnelLog("bypass: could not put back the route to " + FormatIpv4(displaced.row.destination) + " mask " +
                FormatIpv4(displaced.row.mask) + " via " + FormatIpv4(displaced.row.next_hop) +
                "; kept for the next start");
    }
  }
  // Cleared whatever the outcome: routes that did not return are left to the journal and the next
  // start.
  state.displaced_routes.clear();
}

std::vector<std::string> ResolveHostAddresses(os::Resolver* resolver, const std::string& host) {
  // A dotted quad needs no lookup and is returned as its only address.
  if (IsDottedQuad(host)) return {host};
  std::vector<std::string> addresses;
  if (resolver == nullptr) return addresses;
  const std::optional<std::vector<std::string>> found = resolver->ResolveIpv4(host);
  if (!found) return addresses;
  for (const std::string& address : *found) {
    // Duplicates from the resolver are dropped and first-seen order is kept.
    if (!Contains(addresses, address)) addresses.push_back(address);
  }
  return addresses;
}

std::string ResolveServerAddress(os::Resolver* resolver, const std::string& host) {
  const std::vector<std::string> addresses = ResolveHostAddresses(resolver, host);
  // The first resolved address, or empty when there is none.
  return addresses.empty() ? std::string() : addresses.front();
}

std::string UnsafeHostRouteReason(const std::string& address) {
  // A shape-only quad such as 999.1.1.1 is left to the route tool, which refuses it.
  const std::optional<os::Ipv4> parsed = ParseIpv4(address);
  if (!parsed) return std::string();
  // Judged as a single-host route with mask 255.255.255.255.
  return UnsafeRouteReason(*parsed, 0xffffffffu);
}

const std::string& EnsurePhysicalGateway(const os::Os& system, BypassState& state) {
  // Looked up once per state; an empty result is looked up again on the next call.
  if (state.physical_gateway.empty()) state.physical_gateway = FindPhysicalGateway(system);
  return state.physical_gateway;
}

void AddHostBypassRoutes(const os::Os& system, BypassState& state, const std::string& entry) {
  const std::string host = HostOfEntry(entry);
  if (host.empty()) {
    // An empty entry is ignored silently; only a non-empty entry with no routable host is logged.
    if (!entry.empty()) TunnelLog("bypass: no host route possible for '" + entry + "'");
    return;
  }
  const std::vector<std::string> addresses = ResolveHostAddresses(system.resolver, host);
  if (addresses.empty()) {
    TunnelLog("bypass: could not resolve '" + host + "'");
    return;
  }
  const std::string& gateway = EnsurePhysicalGateway(system, state);
  if (gateway.empty()) {
    TunnelLog("bypass: no physical gateway, skipping routes for '" + host + "'");
    return;
  }
  for (const std::string& address : addresses) {
    // The server's address and addresses already routed are skipped, so a host listed twice or
    // resolving to the server adds nothing.
    if (address == state.server_address || Contains(state.bypass_routes, address)) continue;
    const std::string unsafe = UnsafeHostRouteReason(address);
    if (!unsafe.empty()) {
      TunnelLog("bypass: refusing route for '" + host + "' to " + address + " (" + unsafe + ")");
      continue;
    }
    // The machine's routes to the address are recorded and deleted before the host route is added,
    // and that route is journaled before its ADD, so a crash at any point leaves something to
    // undo.
    DeleteRouteRemembering(system, state, address);
    const std::string add = "route ADD " + address + " MASK 255.255.255.255 " + gateway + " METRIC 1";
    TunnelLog("bypass: " + host + " -> " + address);
    UndoJournal::Instance().RecordHostRoute(system, address, gateway);
    RunRoute(system, add, true);
    // Recorded even when the ADD failed, so later entries skip this address.
    state.bypass_routes.push_back(address);
  }
}

bool LanSubnetRoute(const std::string& entry, std::string* network, std::string* mask, bool* malformed) {
  *malformed = false;
  const size_t slash = entry.find('/');
  if (slash == std::string::npos) {
    *network = entry;
    *mask = "255.255.255.255";
    return true;
  }
  *network = entry.substr(0, slash);
  // strtol's reading: leading blanks and a sign, trailing text ignored.
  const std::string length_text = entry.substr(slash + 1);
  errno = 0;
  char* end = nullptr;
  const long parsed = std::strtol(length_text.c_str(), &end, 10);
  if (end == length_text.c_str() || errno == ERANGE || parsed < INT_MIN || parsed > INT_MAX) {
    *malformed = true;
    return false;
  }
  std::uint32_t bits = 0;
  if (parsed >= 32) {
    bits = 0xffffffffu;
  } else if (parsed >= 1) {
    bits = 0xffffffffu << (32 - parsed);
  }
  // Sixteen bytes hold the longest quad: 15 characters plus the terminator.
  char text[16];
  std::snprintf(text, sizeof(text), "%u.%u.%u.%u", (bits >> 24) & 0xff, (bits >> 16) & 0xff, (bits >> 8) & 0xff,
                bits & 0xff);
  *mask = text;
  return true;
}

void AddLanBypassRoutes(const os::Os& system, BypassState& state, const std::vector<std::string>& subnets) {
  if (subnets.empty()) return;
  const std::string& gateway = EnsurePhysicalGateway(system, state);
  if (gateway.empty()) return;
  state.left_lan_routes = ReadLeftLanRoutes(system);
  // Reread from storage on each call; this copy is compared at the end so the set is written only
  // when it changed.
  const std::vector<LeftLanRoute> recorded = state.left_lan_routes;
  for (const std::string& entry : subnets) {
    std::string network;
    std::string mask;
    bool malformed = false;
    if (!LanSubnetRoute(entry, &network, &mask, &malformed)) {
      std::cerr << "VPN Service: skipping malformed bypass subnet: " << entry << std::endl;
      continue;
    }
    if (!IsDottedQuad(network)) {
      std::cerr << "VPN Service: skipping non-IPv4 bypass subnet: " << entry << std::endl;
      continue;
    }
    const std::optional<os::Ipv4> destination = ParseIpv4(network);
    const std::optional<os::Ipv4> mask_value = ParseIpv4(mask);
    if (destination && mask_value) {
      const std::string unsafe = UnsafeRouteReason(*destination, *mask_value);
      if (!unsafe.empty()) {
        TunnelLog("bypass: refusing LAN route " + network + " MASK " + mask + " (" + unsafe + ")");
        continue;
      }
      // The route outlives the session: a public prefix would leak every later tunnel.
      if (!WithinPrivateRange(*destination, *mask_value)) {
        TunnelLog("bypass: refusing LAN route " + network + " MASK " + mask + " (outside the private ranges)");
        continue;
      }
      // A machine route with exactly this destination and mask is kept instead of being replaced.
      if (RoutedOutsideTunnel(system, state, *destination, *mask_value)) {
        TunnelLog("bypass: LAN route " + network + " MASK " + mask + " already present; left as it is");
        continue;
      }
    }
    // The delete takes every route to `network`, whatever its mask: the machine's come back at disconnect.
    DeleteRouteRemembering(system, state, network);
    const std::string add = "route ADD " + network + " MASK " + mask + " " + gateway + " METRIC 1";
    std::cerr << "VPN Service: Adding LAN bypass route: " << add << std::endl;
    RunRoute(system, add, true);
    const std::optional<os::Ipv4> next_hop = ParseIpv4(gateway);
    // Only fully parsed routes are recorded as left-behind LAN routes, and one already listed is
    // not added twice.
    if (!destination || !mask_value || !next_hop) continue;
    const LeftLanRoute made{*destination, *mask_value, *next_hop};
    const bool known = std::find(state.left_lan_routes.begin(), state.left_lan_routes.end(), made) !=
                       state.left_lan_routes.end();
    if (!known) state.left_lan_routes.push_back(made);
  }
  // What the table holds now: a renewed route's old row is gone, a failed add never came.
  const std::vector<LeftLanRoute> left = StillRouted(system, state.left_lan_routes);
  state.left_lan_routes = left;
  // Written only when the set differs from what was read at the start, which also covers routes
  // that StillRouted dropped.
  if (left != recorded) WriteLeftLanRoutes(system, left);
}

}  // namespace varnel
