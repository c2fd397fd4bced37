/*
 * Simulates the machine's IPv4 routing table, adapters, DNS settings, firewall rules and name
 * lookups behind one mutex, with switches that make reads fail. Routes of up interfaces live in
 * routes_ and those of down ones in parked_, each stored with only the route's own metric. Shown
 * adds the interface metric back wherever rows are read out. boot_routes_ and persistent_ are what
 * Reboot rebuilds the table from. Methods that change adapters or routes call NotifyChange after
 * releasing the lock, so the change hook may call back into the network. Shown, InsertRoute,
 * AddPersistentLocked and the Find helpers run with mutex_ already held by their caller.
 */
#include "tests/sim/sim_network.h"

#include <algorithm>
#include <cstdio>

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/ipv6_text.h"

namespace varnel::sim {
namespace {

constexpr std::uint32_t kErrorNotFound = 1168;
constexpr std::uint32_t kErrorBadArguments = 0xA0;
constexpr std::uint32_t kErrorObjectExists = 5010;

// The metric is ignored, so the same destination, mask, next hop and interface count as one route
// whatever their metrics.
bool SameRoute(const os::RouteRow& a, const os::RouteRow& b) {
  return a.destination == b.destination && a.mask == b.mask && a.next_hop == b.next_hop && a.if_index == b.if_index;
}

int PrefixLength(os::Ipv4 mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n)) != 0) ++n;
  return n;
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

std::string DefaultGuid(std::uint32_t index) {
  char text[48];
  // Index 12 gives "{0000000C-0000-4000-8000-000000000000}": eight uppercase hex digits, then
  // fixed groups.
  std::snprintf(text, sizeof(text), "{%08X-0000-4000-8000-000000000000}", index);
  return text;
}

}  // namespace

void SimNetwork::SetClock(os::Clock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
}

void SimNetwork::AddAdapter(SimAdapter adapter) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapter.guid.empty()) adapter.guid = DefaultGuid(adapter.index);
  adapters_.push_back(std::move(adapter));
}

// Unknown guid gives nullopt; DNS that came from DHCP gives an empty string; static servers come
// back joined. The first adapter with the guid answers.
std::optional<std::string> SimNetwork::NameServerValue(const std::string& guid, bool ipv6) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const SimAdapter& a : adapters_) {
    if (a.guid != guid) continue;
    const bool by_hand = ipv6 ? a.dns6_static : a.dns_static;
    return by_hand ? Join(ipv6 ? a.dns6 : a.dns) : std::string();
  }
  return std::nullopt;
}

// Replaces every adapter with a bare one carrying only the name, index, LUID and a default guid;
// routes are left as they are.
void SimNetwork::SetAdapters(const std::vector<os::AdapterInfo>& adapters) {
  std::lock_guard<std::mutex> lock(mutex_);
  adapters_.clear();
  for (const os::AdapterInfo& info : adapters) {
    SimAdapter adapter;
    adapter.name = info.friendly_name;
    adapter.index = info.if_index;
    adapter.luid = info.luid;
    adapter.guid = DefaultGuid(info.if_index);
    adapters_.push_back(std::move(adapter));
  }
}

void SimNetwork::AddRouteRow(const os::RouteRow& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  os::RouteRow own = row;
  // Stores the metric without the interface's part, never below 0: a row of 35 on an interface of
  // metric 25 is kept as 10 and read back as 35. A row on an unknown interface is kept as given.
  // It also joins boot_routes_, so Reboot restores it.
  if (const SimAdapter* a = FindAdapterByIndex(row.if_index)) own.metric1 = row.metric1 > a->metric ? row.metric1 - a->metric : 0;
  routes_.push_back(own);
  boot_routes_.push_back(own);
}

void SimNetwork::Reboot(const std::map<std::string, std::uint32_t>& new_indexes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Wintun adapters do not survive a restart.
    adapters_.erase(std::remove_if(adapters_.begin(), adapters_.end(), [](const SimAdapter& a) { return a.wintun; }),
                    adapters_.end());
    std::map<std::uint32_t, std::uint32_t> moved;
    for (SimAdapter& a : adapters_) {
      const auto it = new_indexes.find(a.name);
      if (it != new_indexes.end()) {
        // `moved` maps each old index to its new one, so boot and persistent routes follow their
        // adapters.
        moved[a.index] = it->second;
        a.index = it->second;
      }
      // DNS that DHCP assigned returns to DHCP's servers; statically set DNS stays.
      if (a.dhcp && !a.dns_static) a.dns = a.dhcp_dns;
      if (a.dhcp && !a.dns6_static) a.dns6 = a.dhcp_dns6;
    }
    auto renumber = [&](std::vector<os::RouteRow>& rows) {
      for (os::RouteRow& r : rows) {
        const auto it = moved.find(r.if_index);
        if (it != moved.end()) r.if_index = it->second;
      }
    };
    renumber(boot_routes_);
    renumber(persistent_);
    // Stored routes of the interfaces that went with Wintun never apply again.
    persistent_.erase(std::remove_if(persistent_.begin(), persistent_.end(),
                                     [&](const os::RouteRow& r) { return FindAdapterByIndex(r.if_index) == nullptr; }),
                      persistent_.end());
    routes_.clear();
    parked_.clear();
    // Boot routes are replayed before persistent ones and duplicates are skipped by SameRoute, so
    // a boot route's metric wins over a stored copy. Routes of missing adapters are dropped, and
    // those of down adapters go to parked_.
    for (const std::vector<os::RouteRow>* source : {&boot_routes_, &persistent_}) {
      for (const os::RouteRow& r : *source) {
        const SimAdapter* adapter = FindAdapterByIndex(r.if_index);
        if (adapter == nullptr) continue;
        bool known = false;
        for (const os::RouteRow& kept : routes_) known = known || SameRoute(kept, r);
        for (const os::RouteRow& kept : parked_) known = known || SameRoute(kept, r);
        if (!known) (adapter->up ? routes_ : parked_).push_back(r);
      }
    }
  }
  NotifyChange();
}

void SimNetwork::AddPersistentRouteRow(const os::RouteRow& row) {
  // AddRouteRow puts the row in routes_ and boot_routes_; the copy in boot_routes_ is then
  // removed, and routes_' last row (already holding the stored metric) goes to the persistent
  // store.
  AddRouteRow(row);
  std::lock_guard<std::mutex> lock(mutex_);
  boot_routes_.pop_back();  // it comes back from the persistent store, while it is there
  AddPersistentLocked(routes_.back());
}

void SimNetwork::AddPersistentLocked(const os::RouteRow& row) {
  for (const os::RouteRow& kept : persistent_) {
    // Duplicates are judged by destination, mask and next hop alone, ignoring interface and
    // metric.
    if (kept.destination == row.destination && kept.mask == row.mask && kept.next_hop == row.next_hop) return;
  }
  persistent_.push_back(row);
}

std::vector<os::RouteRow> SimNetwork::PersistentRoutes() {
  std::lock_guard<std::mutex> lock(mutex_);
  return persistent_;
}

bool SimNetwork::HasPersistentRouteValue(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const os::RouteRow& r : persistent_) {
    if (name == FormatIpv4(r.destination) + "," + FormatIpv4(r.mask) + "," + FormatIpv4(r.next_hop) + "," +
                    std::to_string(r.metric1)) {
      return true;
    }
  }
  return false;
}

os::RouteRow SimNetwork::Shown(os::RouteRow row) {
  // A row on an unknown interface comes back unchanged.
  if (const SimAdapter* a = FindAdapterByIndex(row.if_index)) row.metric1 += a->metric;
  return row;
}

std::uint32_t SimNetwork::last_add_error() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_add_error_;
}

void SimNetwork::SetNames(std::map<std::string, std::vector<std::string>> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_ = std::move(names);
}

void SimNetwork::AddFirewallRule(SimFirewallRule rule) {
  std::lock_guard<std::mutex> lock(mutex_);
  firewall_.push_back(std::move(rule));
}

void SimNetwork::SetIpv6DefaultRoute(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  ipv6_default_ = present;
}

void SimNetwork::AddCommandFault(SimCommandFault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.push_back(std::move(fault));
}

void SimNetwork::SetCommandHook(CommandHook hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  hook_ = std::move(hook);
}

void SimNetwork::SetChangeHook(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  change_hook_ = std::move(hook);
}

void SimNetwork::NotifyChange() {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hook = change_hook_;
  }
  if (hook) hook();
}

void SimNetwork::SetTunnelAdapterNeverAppears(bool never) {
  std::lock_guard<std::mutex> lock(mutex_);
  adapter_never_ = never;
}

void SimNetwork::SetDefaultRouteLoses(bool loses) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_route_loses_ = loses;
}

void SimNetwork::SetRouteTableUnreadable(bool unreadable) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes_unreadable_ = unreadable;
}

void SimNetwork::SetBestRouteError(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  best_route_error_ = error;
}

void SimNetwork::SetAdapterListUnreadable(bool unreadable) {
  std::lock_guard<std::mutex> lock(mutex_);
  adapters_unreadable_ = unreadable;
}

bool SimNetwork::RenameAdapter(const std::string& from, const std::string& to) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The target name is checked first, so renaming an adapter to its own name returns false.
  if (FindAdapterByName(to) != nullptr) return false;
  SimAdapter* adapter = FindAdapterByName(from);
  if (adapter == nullptr) return false;
  adapter->name = to;
  return true;
}

bool SimNetwork::SetAdapterUp(const std::string& name, bool up) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    SimAdapter* adapter = FindAdapterByName(name);
    if (adapter == nullptr) return false;
    // No change: success without notifying.
    if (adapter->up == up) return true;
    adapter->up = up;
    const std::uint32_t index = adapter->index;
    // An adapter's routes move between the live and parked tables, so they vanish from reads while
    // it is down and return when it comes up.
    std::vector<os::RouteRow>& from = up ? parked_ : routes_;
    std::vector<os::RouteRow>& to = up ? routes_ : parked_;
    for (auto it = from.begin(); it != from.end();) {
      if (it->if_index != index) {
        ++it;
        continue;
      }
      to.push_back(*it);
      it = from.erase(it);
    }
  }
  NotifyChange();
  return true;
}

std::uint64_t SimNetwork::CreateWintunAdapter(const std::string& name, const std::string& guid, bool session) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Wintun gives the new adapter the name and the older one the first free number.
  if (SimAdapter* older = FindAdapterByName(name)) {
    for (int n = 2;; ++n) {
      const std::string numbered = name + " " + std::to_string(n);
      if (FindAdapterByName(numbered) == nullptr) {
        older->name = numbered;
        break;
      }
    }
  }
  SimAdapter tunnel;
  tunnel.name = name;
  tunnel.type = 53;
  std::uint32_t index = 1;
  std::uint64_t luid = 1;
  // Takes one past the highest index and LUID present, but at least the counters. With adapters of
  // index 3 and 7 and next_index_ 12, the new index is 12 and next_index_ becomes 13.
  for (const SimAdapter& adapter : adapters_) {
    index = std::max(index, adapter.index + 1);
    luid = std::max(luid, adapter.luid + 1);
  }
  // Indexes and LUIDs are never handed out twice while the machine runs.
  index = std::max(index, next_index_);
  luid = std::max(luid, next_luid_);
  next_index_ = index + 1;
  next_luid_ = luid + 1;
  tunnel.index = index;
  tunnel.luid = luid;
  tunnel.guid = guid.empty() ? DefaultGuid(index) : guid;
  tunnel.metric = 5;
  tunnel.up = session;  // without a session open the adapter has no connectivity
  tunnel.wintun = true;
  adapters_.push_back(std::move(tunnel));
  return luid;
}

std::uint64_t SimNetwork::CreateTunnelAdapter() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The switch makes creation yield LUID 0 and no adapter.
    if (adapter_never_) return 0;
  }
  // Always named "Varnel", with a session, so it starts up.
  const std::uint64_t luid = CreateWintunAdapter("Varnel", "", true);
  NotifyChange();
  return luid;
}

void SimNetwork::RemoveAdapter(std::uint64_t luid) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(adapters_.begin(), adapters_.end(), [&](const SimAdapter& a) { return a.luid == luid; });
    // An unknown LUID changes nothing and sends no notification.
    if (it == adapters_.end()) return;
    const std::uint32_t index = it->index;
    adapters_.erase(it);
    auto on_it = [&](const os::RouteRow& r) { return r.if_index == index; };
    // Live, parked and stored routes on the removed index all go with it.
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(), on_it), routes_.end());
    parked_.erase(std::remove_if(parked_.begin(), parked_.end(), on_it), parked_.end());
    // Stored routes of an interface that is gone never apply again: a new Wintun
    // adapter is a new interface.
    persistent_.erase(std::remove_if(persistent_.begin(), persistent_.end(), on_it), persistent_.end());
  }
  NotifyChange();
}

std::vector<SimAdapter> SimNetwork::Adapters() {
  std::lock_guard<std::mutex> lock(mutex_);
  return adapters_;
}

std::vector<os::RouteRow> SimNetwork::Routes() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<os::RouteRow> shown;
  // Insertion order, with interface metrics added; ReadIpv4Routes sorts instead.
  for (const os::RouteRow& row : routes_) shown.push_back(Shown(row));
  return shown;
}

std::vector<SimFirewallRule> SimNetwork::FirewallRules() {
  std::lock_guard<std::mutex> lock(mutex_);
  return firewall_;
}

std::vector<std::string> SimNetwork::UnknownCommands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return unknown_;
}

// Sorted so that tests compare state regardless of insertion order. Parked routes are not listed.
// Live routes show the full metric, persistent ones the stored metric and no interface.
std::vector<std::string> SimNetwork::StateLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const SimAdapter& a : adapters_) {
    const std::string head = "adapter \"" + a.name + "\" ";
    lines.push_back(head + "index=" + std::to_string(a.index) + " luid=" + std::to_string(a.luid) +
                    " type=" + std::to_string(a.type) + " up=" + (a.up ? "yes" : "no"));
    lines.push_back(head + "admin=" + (a.admin_enabled ? "enabled" : "disabled"));
    lines.push_back(head + "dhcp=" + (a.dhcp ? "yes" : "no"));
    lines.push_back(head + "dns=" + Join(a.dns) + (a.dns_static ? " static" : " dhcp"));
    lines.push_back(head + "dns6=" + Join(a.dns6) + (a.dns6_static ? " static" : " dhcp"));
    lines.push_back(head + "metric=" + std::to_string(a.metric) + (a.automatic_metric ? " automatic" : ""));
    for (const os::Ipv4Unicast& u : a.addresses) {
      lines.push_back(head + "address=" + FormatIpv4(u.address) + "/" + std::to_string(u.prefix_length));
    }
  }
  for (const os::RouteRow& own : routes_) {
    const os::RouteRow r = Shown(own);
    lines.push_back("route " + FormatIpv4(r.destination) + "/" + std::to_string(PrefixLength(r.mask)) + " via " +
                    FormatIpv4(r.next_hop) + " if=" + std::to_string(r.if_index) +
                    " metric=" + std::to_string(r.metric1));
  }
  for (const os::RouteRow& r : persistent_) {
    lines.push_back("persistent route " + FormatIpv4(r.destination) + "/" + std::to_string(PrefixLength(r.mask)) +
                    " via " + FormatIpv4(r.next_hop) + " metric=" + std::to_string(r.metric1));
  }
  for (const SimFirewallRule& rule : firewall_) lines.push_back("firewall \"" + rule.name + "\"" + rule.rest);
  if (ipv6_default_) lines.push_back("ipv6 default route");
  std::sort(lines.begin(), lines.end());
  return lines;
}

os::Ipv4Routes SimNetwork::ReadIpv4Routes() {
  std::lock_guard<std::mutex> lock(mutex_);
  os::Ipv4Routes table;
  // The unreadable switch reports a sizing failure with no rows.
  if (routes_unreadable_) {
    table.outcome = os::RouteRead::kSizingFailed;
    return table;
  }
  table.outcome = os::RouteRead::kOk;
  for (const os::RouteRow& row : routes_) table.rows.push_back(Shown(row));
  // The system's order: by destination, then mask, then next hop.
  std::stable_sort(table.rows.begin(), table.rows.end(), [](const os::RouteRow& a, const os::RouteRow& b) {
    if (a.destination != b.destination) return a.destination < b.destination;
    if (a.mask != b.mask) return a.mask < b.mask;
    return a.next_hop < b.next_hop;
  });
  return table;
}

// Only the first live match is removed; the metric is not compared and parked routes are not
// searched.
bool SimNetwork::DeleteRoute(const os::RouteRow& row) {
  bool deleted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = routes_.begin(); it != routes_.end(); ++it) {
      if (SameRoute(*it, row)) {
        routes_.erase(it);
        deleted = true;
        break;
      }
    }
  }
  if (deleted) NotifyChange();
  return deleted;
}

bool SimNetwork::AddRoute(const os::RouteRow& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SimAdapter* adapter = FindAdapterByIndex(row.if_index);
  if (adapter == nullptr) {
    last_add_error_ = kErrorNotFound;
    return false;
  }
  // CreateIpForwardEntry takes the row's metric as route metric plus interface metric,
  // and since Vista refuses a row below the interface's metric (ERROR_BAD_ARGUMENTS).
  if (row.metric1 < adapter->metric) {
    last_add_error_ = kErrorBadArguments;
    return false;
  }
  os::RouteRow own = row;
  // A row of metric 30 on an interface of metric 25 is stored as 5; a row of 20 was refused above.
  own.metric1 = row.metric1 - adapter->metric;
  // An identical live route is refused as already existing.
  if (!InsertRoute(own)) {
    last_add_error_ = kErrorObjectExists;
    return false;
  }
  last_add_error_ = 0;
  return true;
}

bool SimNetwork::InsertRoute(const os::RouteRow& row) {
  for (const os::RouteRow& existing : routes_) {
    if (SameRoute(existing, row)) return false;  // the system refuses a route it has
  }
  routes_.push_back(row);
  return true;
}

os::BestRoute SimNetwork::FindBestRoute(os::Ipv4 destination) {
  std::lock_guard<std::mutex> lock(mutex_);
  os::BestRoute best;
  // The injected error is returned before any lookup.
  if (best_route_error_ != 0) {
    best.error = best_route_error_;
    return best;
  }
  std::vector<os::RouteRow> shown;
  for (const os::RouteRow& row : routes_) shown.push_back(Shown(row));
  const os::RouteRow* chosen = nullptr;
  for (const os::RouteRow& row : shown) {
    if ((destination & row.mask) != row.destination) continue;
    if (chosen == nullptr || PrefixLength(row.mask) > PrefixLength(chosen->mask) ||
        (row.mask == chosen->mask && row.metric1 < chosen->metric1)) {
      // `chosen` points into `shown`, which lives until the row is copied out below.
      chosen = &row;
    }
  }
  if (chosen == nullptr) {
    best.error = kErrorNotFound;
    return best;
  }
  best.row = *chosen;
  return best;
}

bool SimNetwork::HasIpv6DefaultRoute() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (routes_unreadable_) return false;
  bool present = ipv6_default_;
  // Present when the switch is set, when an up adapter has an IPv6 default and a gateway, or when
  // an added IPv6 route has prefix length 0. An unreadable route table hides it entirely.
  for (const SimAdapter& a : adapters_) present = present || (a.up && a.ipv6_default && !a.gateway6.empty());
  for (const SimRoute6& r : routes6_) {
    Ipv6Address prefix;
    int length = -1;
    present = present || (ParseIpv6Prefix(r.dest, &prefix, &length) && length == 0);
  }
  return present;
}

void SimNetwork::AddRoute6(SimRoute6 route) {
  std::lock_guard<std::mutex> lock(mutex_);
  routes6_.push_back(std::move(route));
}

os::AdapterListing SimNetwork::QueryAdapters(os::AdapterQuery query) {
  std::lock_guard<std::mutex> lock(mutex_);
  os::AdapterListing listing;
  if (adapters_unreadable_) {
    listing.sizing_failed = true;
    return listing;
  }
  listing.ok = true;
  for (const SimAdapter& a : adapters_) {
    os::AdapterInfo info;
    info.friendly_name = a.name;
    info.if_index = a.index;
    info.luid = a.luid;
    info.guid = a.guid;
    info.if_type = a.type;
    info.oper_up = a.up;
    info.dhcp = a.dhcp;
    info.ipv4_unicast = a.addresses;
    // DNS is filled in only for kAllFamilies; IPv4 servers that do not parse are left out.
    if (query == os::AdapterQuery::kAllFamilies) {
      for (const std::string& server : a.dns) {
        if (const std::optional<os::Ipv4> v4 = ParseIpv4(server)) info.ipv4_dns.push_back(*v4);
      }
      info.ipv6_dns = a.dns6;
    }
    listing.adapters.push_back(std::move(info));
  }
  return listing;
}

bool SimNetwork::DeleteUnicastAddress(std::uint64_t luid, std::uint32_t if_index, os::Ipv4 address) {
  bool deleted = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (SimAdapter& a : adapters_) {
      // The adapter must match both LUID and index.
      if (a.luid != luid || a.index != if_index) continue;
      for (auto it = a.addresses.begin(); it != a.addresses.end() && !deleted; ++it) {
        if (it->address == address) {
          a.addresses.erase(it);
          deleted = true;
        }
      }
      if (deleted) break;
    }
  }
  if (deleted) NotifyChange();
  return deleted;
}

std::optional<os::InterfaceMetric> SimNetwork::GetInterfaceMetric(std::uint32_t if_index) {
  std::lock_guard<std::mutex> lock(mutex_);
  const SimAdapter* a = FindAdapterByIndex(if_index);
  if (a == nullptr) return std::nullopt;
  return os::InterfaceMetric{a->metric, a->automatic_metric};
}

// Stored routes keep their own metric, so changing the interface metric shifts every metric read
// back for its routes.
bool SimNetwork::SetInterfaceMetric(std::uint32_t if_index, const os::InterfaceMetric& metric) {
  std::lock_guard<std::mutex> lock(mutex_);
  SimAdapter* a = FindAdapterByIndex(if_index);
  if (a == nullptr) return false;
  a->metric = metric.metric;
  a->automatic_metric = metric.automatic;
  return true;
}

std::optional<std::vector<std::string>> SimNetwork::ResolveIpv4(const std::string& host) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = names_.find(host);
  // An unknown host and a host with an empty list both fail the lookup.
  if (it == names_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

SimAdapter* SimNetwork::FindAdapterByName(const std::string& name) {
  for (SimAdapter& a : adapters_) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

SimAdapter* SimNetwork::FindAdapterByIndex(std::uint32_t index) {
  for (SimAdapter& a : adapters_) {
    if (a.index == index) return &a;
  }
  return nullptr;
}

std::uint32_t SimNetwork::InterfaceTowards(os::Ipv4 gateway) {
  for (const SimAdapter& a : adapters_) {
    // Returns the first up adapter whose subnet contains the gateway, or 0 when none does.
    if (!a.up) continue;  // a link that is down reaches nothing
    for (const os::Ipv4Unicast& u : a.addresses) {
      const os::Ipv4 mask = u.prefix_length == 0 ? 0 : 0xffffffffu << (32 - u.prefix_length);
      if ((u.address & mask) == (gateway & mask)) return a.index;
    }
  }
  return 0;
}

}  // namespace varnel::sim
