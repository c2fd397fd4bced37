#pragma once
// The network side of the simulated machine: adapters, the IPv4 route table, firewall
// rules and a name table, changed by the exact command texts the engine runs and by
// the IP Helper calls it makes, with injectable faults.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/adapter_table.h"
#include "engine/os/clock.h"
#include "engine/os/command_runner.h"
#include "engine/os/resolver.h"
#include "engine/os/route_table.h"

namespace varnel::sim {

struct SimAdapter {
  std::string name;
  std::uint32_t index = 0;
  std::uint64_t luid = 0;
  std::string guid;  // empty: made from the index
  bool up = true;
  std::uint32_t type = 6;
  bool dhcp = true;
  std::vector<std::string> dns;   // IPv4 resolvers in effect
  std::vector<std::string> dns6;  // IPv6 resolvers in effect
  bool dns_static = false;        // set by hand (netsh), not by DHCP
  bool dns6_static = false;
  std::vector<std::string> dhcp_dns;   // what DHCP hands out when asked again
  std::vector<std::string> dhcp_dns6;
  std::uint32_t metric = 25;
  bool automatic_metric = true;
  bool admin_enabled = true;
  std::vector<os::Ipv4Unicast> addresses;
  bool wintun = false;  // made by Wintun during the run: a reboot does not bring it back
  // IPv6: "addr/len" unicast addresses (each makes its prefix on-link, and the adapter
  // link-local fe80::/64), the router's address, and whether a default route goes
  // through it.
  std::vector<std::string> ipv6;
  std::string gateway6;
  bool ipv6_default = false;
  // The IPv6 interface's own metric: the engine changes the IPv4 one only.
  std::uint32_t metric6 = 25;
};

// An IPv6 route of the machine's own: "dest/len" through `nexthop` on interface `if_index`.
struct SimRoute6 {
  std::string dest;
  std::string nexthop;
  std::uint32_t if_index = 0;
  std::uint32_t metric = 0;
};

// Where a packet to some address leaves the machine, by the routing table.
struct SimEgress {
  bool found = false;
  std::string adapter;
  std::uint64_t luid = 0;
  bool tunnel = false;    // a Wintun adapter of the run
  bool loopback = false;  // stays on the machine
};

struct SimFirewallRule {
  std::string name;
  std::string rest;  // the command's text after the name
};

// A command whose nth run (1-based) among those starting with `prefix` misbehaves.
struct SimCommandFault {
  enum class Result { kFail, kTimeout };
  std::string prefix;
  int nth = 1;
  Result result = Result::kFail;
};

class SimNetwork : public os::RouteTable, public os::AdapterTable, public os::Resolver {
 public:
  // Before every command runs (after it is counted): faults that hang on a command
  // (a child's exit, a stop request) go here. The text has no "cmd.exe /C ".
  using CommandHook = std::function<void(const std::string& command)>;

  explicit SimNetwork(os::Clock* clock = nullptr) : clock_(clock) {}
  void SetClock(os::Clock* clock);

  // Machine set-up.
  void AddAdapter(SimAdapter adapter);
  void SetAdapters(const std::vector<os::AdapterInfo>& adapters);  // names, indexes and LUIDs only
  // `row.metric1` as the table shows it: the route keeps what is above its interface's
  // metric of this moment.
  void AddRouteRow(const os::RouteRow& row);
  // The same route in the persistent store as well, as `route -p ADD` leaves it.
  void AddPersistentRouteRow(const os::RouteRow& row);
  void SetNames(std::map<std::string, std::vector<std::string>> names);
  void AddFirewallRule(SimFirewallRule rule);
  void SetIpv6DefaultRoute(bool present);
  void AddRoute6(SimRoute6 route);

  // Faults.
  void AddCommandFault(SimCommandFault fault);
  void SetCommandHook(CommandHook hook);
  // After every change the engine makes (a command, a route or address deletion).
  void SetChangeHook(std::function<void()> hook);
  void SetTunnelAdapterNeverAppears(bool never);
  void SetDefaultRouteLoses(bool loses);  // the tunnel's default route gets a losing metric
  void SetRouteTableUnreadable(bool unreadable);
  void SetBestRouteError(std::uint32_t error);
  void SetAdapterListUnreadable(bool unreadable);

  // The machine restarts: Wintun's adapters and every route are gone, then the routes
  // the machine was built with (what Windows makes from the adapters' settings at boot)
  // and those of the persistent store come back; adapters named in `new_indexes` get
  // that interface index; DHCP adapters take their DHCP resolvers again, while settings
  // netsh stored (hand-set resolvers, metrics, addresses) and firewall rules stay.
  void Reboot(const std::map<std::string, std::uint32_t>& new_indexes);

  // The user renames an adapter: its GUID, LUID and index stay. False when there is
  // none of that name or the new name is taken.
  bool RenameAdapter(const std::string& from, const std::string& to);
  // The adapter loses its link (or gets it back): while down, its routes are out of
  // the table and nothing can be routed through it; they come back with the link.
  // False when there is no adapter of that name.
  bool SetAdapterUp(const std::string& name, bool up);

  // A new Wintun adapter named `name` (Wintun's own GUID when `guid` is empty). An
  // adapter already of that name is renamed to the first free "<name> N". Without a
  // session open (`session`) it has no connectivity. Returns its LUID.
  std::uint64_t CreateWintunAdapter(const std::string& name, const std::string& guid, bool session);
  // What tun2socks does on start: its own new "Varnel" adapter with a session open,
  // unless a fault says it never appears (0 then). Returns its LUID.
  std::uint64_t CreateTunnelAdapter();
  // The adapter goes (Wintun removes it when its creator closes it or exits), its
  // routes with it.
  void RemoveAdapter(std::uint64_t luid);

  // The command tools.
  os::HiddenRunResult RunCommand(const std::string& command_line, std::uint32_t timeout_ms);
  bool CommandOutput(const std::string& command_line, std::string* output);
  std::vector<std::string> UnknownCommands();

  // State, for reports and assertions.
  std::vector<SimAdapter> Adapters();
  std::vector<os::RouteRow> Routes();
  std::vector<os::RouteRow> PersistentRoutes();  // own metrics
  std::vector<SimFirewallRule> FirewallRules();
  // One line per fact of the machine, sorted; equal lists mean equal machines.
  std::vector<std::string> StateLines();
  // The registry's view of an adapter's resolvers: the "NameServer" value under the
  // Tcpip (or Tcpip6) interface key of `guid`, as Windows keeps it (empty when DHCP
  // supplies them); absent for an unknown adapter.
  std::optional<std::string> NameServerValue(const std::string& guid, bool ipv6);
  // Whether the persistent store holds the route the route tool names
  // "dest,mask,gateway,metric" under Tcpip's PersistentRoutes key.
  bool HasPersistentRouteValue(const std::string& name);

  // The route each family's table picks for `destination`: the longest prefix, then the
  // lowest sum of the route's and its interface's metric. Nothing for a malformed text.
  SimEgress RouteIpv4(os::Ipv4 destination);
  SimEgress RouteIpv6(const std::string& destination);

  // The error of the last refused AddRoute (0xA0: a metric below the interface's).
  std::uint32_t last_add_error();

  // os::RouteTable
  os::Ipv4Routes ReadIpv4Routes() override;
  bool DeleteRoute(const os::RouteRow& row) override;
  bool AddRoute(const os::RouteRow& row) override;
  os::BestRoute FindBestRoute(os::Ipv4 destination) override;
  bool HasIpv6DefaultRoute() override;
  // os::AdapterTable
  os::AdapterListing QueryAdapters(os::AdapterQuery query) override;
  bool DeleteUnicastAddress(std::uint64_t luid, std::uint32_t if_index, os::Ipv4 address) override;
  std::optional<os::InterfaceMetric> GetInterfaceMetric(std::uint32_t if_index) override;
  bool SetInterfaceMetric(std::uint32_t if_index, const os::InterfaceMetric& metric) override;
  // os::Resolver
  std::optional<std::vector<std::string>> ResolveIpv4(const std::string& host) override;

 private:
  struct Outcome {
    bool known = true;
    std::uint32_t exit_code = 0;
  };
  Outcome Interpret(const std::string& command);
  Outcome RouteCommand(std::vector<std::string> words);
  void AddPersistentLocked(const os::RouteRow& row);
  Outcome NetshInterface(const std::string& command);
  Outcome NetshFirewall(const std::string& command);
  Outcome NetshDns(const std::string& command);
  SimAdapter* FindAdapterByName(const std::string& name);
  SimAdapter* FindAdapterByIndex(std::uint32_t index);
  // Adds a route the table does not have yet, `row.metric1` being the route's own
  // metric (the caller holds the lock).
  bool InsertRoute(const os::RouteRow& row);
  // The row as the table shows it: own metric plus its interface's current metric.
  os::RouteRow Shown(os::RouteRow row);
  // The interface that reaches `gateway` directly; 0 when none does.
  std::uint32_t InterfaceTowards(os::Ipv4 gateway);

  std::mutex mutex_;
  os::Clock* clock_;
  std::vector<SimAdapter> adapters_;
  // Each row's metric1 is the route's own metric; the table adds the interface's.
  std::vector<os::RouteRow> routes_;
  std::vector<os::RouteRow> parked_;  // the routes of adapters that are down
  std::vector<os::RouteRow> persistent_;  // the persistent store (own metrics)
  std::vector<os::RouteRow> boot_routes_;  // the machine's own, made again at boot
  std::uint32_t last_add_error_ = 0;
  std::vector<SimFirewallRule> firewall_;
  std::map<std::string, std::vector<std::string>> names_;
  bool ipv6_default_ = false;
  std::vector<SimRoute6> routes6_;
  std::vector<SimCommandFault> faults_;
  std::map<std::string, int> prefix_counts_;
  CommandHook hook_;
  std::function<void()> change_hook_;
  void NotifyChange();
  bool adapter_never_ = false;
  std::uint32_t next_index_ = 0;
  std::uint64_t next_luid_ = 0;
  bool default_route_loses_ = false;
  bool routes_unreadable_ = false;
  bool adapters_unreadable_ = false;
  std::uint32_t best_route_error_ = 0;
  std::vector<std::string> unknown_;
};

}  // namespace varnel::sim
