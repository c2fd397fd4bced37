/*
 * Runs the route probes against a simulated machine. Each test loads adapters, IPv4 route rows and
 * canned command output into a SimMachine, calls one probe, and checks its result, the lines it
 * logs and the commands it ran. FindPhysicalGateway reads the route table first and runs ipconfig
 * only when the table yields nothing usable; the uplink fingerprint has no such fallback. Tunnel
 * recognition rests on the adapter-name rule, the tunnel gateway and the tunnel address.
 * LogConnectDiagnostics strings the probes together into one report in a fixed order.
 */
#include "engine/tunnel/route_probes.h"

#include <gtest/gtest.h>

#include "tests/tunnel/route_machine.h"

namespace {

using varnel::test::Adapter;
using varnel::test::WithMetric;
using varnel::test::DefaultRoute;
using varnel::test::kEthernetIndex;
using varnel::test::kTunnelIndex;
using varnel::test::kWifiIndex;
using varnel::test::Route;
using varnel::os::RouteRow;

class RouteProbesTest : public varnel::test::RouteMachineTest {
 protected:
  // Gives the fixture machine two physical uplinks, each with one address on its own subnet.
  // with_tunnel adds the tunnel adapter through the base fixture, so tests can check that the
  // probes skip it.
  void AddAdapters(bool with_tunnel) {
    machine_.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
    machine_.network.AddAdapter(Adapter("Wi-Fi", kWifiIndex, {"192.168.2.10"}));
    if (with_tunnel) AddTunnelAdapter();
  }
  // Compares the bare command string exactly, so this tells whether the gateway probe fell back to
  // ipconfig.
  bool RanIpconfig() {
    const std::vector<std::string> commands = Commands();
    return std::find(commands.begin(), commands.end(), "ipconfig") != commands.end();
  }
};

TEST_F(RouteProbesTest, PhysicalGatewayIsTheBestNonTunnelDefaultRoute) {
  const struct {
    const char* name;
    std::vector<RouteRow> routes;
    const char* gateway;
    const char* fingerprint;
  } cases[] = {
      {"lower metric wins",
       {DefaultRoute("192.168.1.1", kEthernetIndex, 35), DefaultRoute("192.168.2.1", kWifiIndex, 25)},
       "192.168.2.1", "192.168.2.1|14"},
      {"tie: first in the sorted table",
       {DefaultRoute("192.168.2.1", kWifiIndex, 25), DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       "192.168.1.1", "192.168.1.1|12"},
      {"tunnel gateway never, even lowest",
       {DefaultRoute("10.0.85.1", kTunnelIndex, 1), DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       "192.168.1.1", "192.168.1.1|12"},
      {"tunnel interface never, even lowest",
       {DefaultRoute("10.0.85.9", kTunnelIndex, 1), DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       "192.168.1.1", "192.168.1.1|12"},
      {"on-link next hop ignored",
       {DefaultRoute("0.0.0.0", kWifiIndex, 1), DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       "192.168.1.1", "192.168.1.1|12"},
      {"only default routes count",
       {Route("1.0.0.0", "255.0.0.0", "192.168.2.1", kWifiIndex, 1),
        DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       "192.168.1.1", "192.168.1.1|12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::sim::SimMachine machine;
    machine.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
    machine.network.AddAdapter(Adapter("Wi-Fi", kWifiIndex, {"192.168.2.10"}));
    machine.network.AddAdapter(Adapter("Varnel", kTunnelIndex, {"10.0.85.2"}));
    for (const RouteRow& row : c.routes) machine.network.AddRouteRow(row);
    EXPECT_EQ(varnel::FindPhysicalGateway(machine.os), c.gateway);
    EXPECT_EQ(varnel::GetPhysicalUplinkFingerprint(machine.os), c.fingerprint);
    // machine.commands records what the probes ran. An empty list shows that a readable table with
    // a usable row settles both answers.
    EXPECT_TRUE(machine.commands.Commands().empty()) << "the table answered; ipconfig is not needed";
  }
}

TEST_F(RouteProbesTest, EnglishIpconfigIsTheFallback) {
  AddAdapters(false);
  machine_.network.SetRouteTableUnreadable(true);
  machine_.commands.SetCommandOutput("ipconfig",
                                     "Windows IP Configuration\r\n\r\nEthernet adapter Ethernet:\r\n\r\n"
                                     "   IPv4 Address. . . . . . . . . . . : 192.168.0.20\r\n"
                                     "   Default Gateway . . . . . . . . . : 192.168.0.1\r\n");
  EXPECT_EQ(varnel::FindPhysicalGateway(machine_.os), "192.168.0.1");
  EXPECT_EQ(log_.Messages(), std::vector<std::string>{"diag: gateway from ipconfig fallback=192.168.0.1"});
  EXPECT_EQ(varnel::GetPhysicalUplinkFingerprint(machine_.os), "") << "the fingerprint has no fallback";
}

// Nothing is added to the table, so each answer comes from the given ipconfig text alone.
TEST_F(RouteProbesTest, IpconfigFallbackFindsOnlyAUsableIpv4Gateway) {
  const struct {
    const char* name;
    const char* text;
    const char* gateway;
  } cases[] = {
      {"not English", "Ethernet-Adapter Ethernet:\r\n   Standardgateway . . . . . . . . . : 192.168.0.1\r\n", ""},
      {"no gateway", "Ethernet adapter Ethernet:\r\n   Default Gateway . . . . . . . . . : \r\n", ""},
      {"tunnel first, then the uplink",
       "Unknown adapter Varnel:\r\n   Default Gateway . . . . . . . . . : 10.0.85.1\r\n\r\n"
       "Ethernet adapter Ethernet:\r\n   Default Gateway . . . . . . . . . : 192.168.0.1\r\n",
       "192.168.0.1"},
      {"on-link default shows 0.0.0.0",
       "PPP adapter Dial:\r\n   Default Gateway . . . . . . . . . : 0.0.0.0\r\n", ""},
      {"IPv6 gateway first, IPv4 on the next line",
       "Wireless LAN adapter Wi-Fi:\r\n   Default Gateway . . . . . . . . . : fe80::1%14\r\n"
       "                                       192.168.0.1\r\n",
       "192.168.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::sim::SimMachine machine;
    machine.commands.SetCommandOutput("ipconfig", c.text);
    EXPECT_EQ(varnel::FindPhysicalGateway(machine.os), c.gateway);
  }
}

TEST_F(RouteProbesTest, TunnelDefaultRouteIsNeverThePhysicalGatewayThroughIpconfig) {
  // Only the tunnel's default route: the machine's own ipconfig then lists 10.0.85.1.
  AddAdapters(true);
  // The table's only default route is the tunnel's, so the table step finds nothing and ipconfig
  // runs. The tunnel gateway is rejected there too, leaving the empty string and no log line.
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kTunnelIndex, 6));
  EXPECT_EQ(varnel::FindPhysicalGateway(machine_.os), "");
  EXPECT_TRUE(RanIpconfig());
  EXPECT_TRUE(log_.Messages().empty());
}

// An exact "Varnel" wins even at the highest index (40 over 20 and 30). Otherwise the lowest
// suffix number wins: "Varnel 2" at 20 beats "Varnel 3". "Varnel2" and "Varnel Network" never
// qualify. An unreadable list gives "" and 0 even though "Varnel" exists.
TEST_F(RouteProbesTest, TunnelAdapterIsTheExactNameElseTheLowestNumber) {
  const struct {
    std::vector<std::pair<const char*, std::uint32_t>> adapters;
    bool unreadable;
    const char* name;
    std::uint32_t index;
  } cases[] = {
      {{{"Ethernet", 12}, {"Varnel 3", 30}, {"Varnel 2", 20}}, false, "Varnel 2", 20},
      {{{"Varnel 3", 30}, {"Varnel", 40}, {"Varnel 2", 20}}, false, "Varnel", 40},
      {{{"Ethernet", 12}, {"Varnel2", 20}, {"Varnel Network", 21}}, false, "", 0},
      {{{"Varnel", 40}}, true, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::sim::SimMachine machine;
    for (const auto& [name, index] : c.adapters) machine.network.AddAdapter(Adapter(name, index));
    machine.network.SetAdapterListUnreadable(c.unreadable);
    EXPECT_EQ(varnel::FindTunnelAdapterName(machine.network), c.name);
    EXPECT_EQ(varnel::FindTunnelAdapterIndex(machine.network), c.index);
  }
}

// Every adapter sits at the tunnel index, so the index decides nothing. The name must follow the
// tunnel rule and the adapter must carry exactly 10.0.85.2.
TEST_F(RouteProbesTest, TunnelAddressOnlyCountsOnATunnelAdapter) {
  const struct {
    const char* adapter;
    const char* address;
    bool has;
  } cases[] = {
      {"Varnel", "10.0.85.2", true},
      {"Varnel 2", "10.0.85.2", true},
      {"Varnel", "10.0.85.3", false},
      {"Ethernet", "10.0.85.2", false},
      {"Varnel2", "10.0.85.2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.adapter) + " " + c.address);
    varnel::sim::SimMachine machine;
    machine.network.AddAdapter(Adapter(c.adapter, kTunnelIndex, {c.address}));
    EXPECT_EQ(varnel::TunnelAdapterHasAddress(machine.network), c.has);
  }
}

// listed asks whether any default route uses the tunnel interface; winning compares its metric
// with the best physical default. Here 5 against 5 wins and 5 against 4 loses, so ties go to the
// tunnel. An on-link row on the tunnel interface counts, a /32 through the tunnel gateway does
// not, and an unreadable table makes both false.
TEST_F(RouteProbesTest, TunnelDefaultRouteWinsOnTiesOnly) {
  const struct {
    const char* name;
    std::vector<RouteRow> routes;
    bool unreadable;
    bool listed;
    bool winning;
  } cases[] = {
      {"tie",
       {DefaultRoute("10.0.85.1", kTunnelIndex, 5), DefaultRoute("192.168.1.1", kEthernetIndex, 5)},
       false, true, true},
      {"physical lower",
       {DefaultRoute("10.0.85.1", kTunnelIndex, 5), DefaultRoute("192.168.1.1", kEthernetIndex, 4)},
       false, true, false},
      {"tunnel lower",
       {DefaultRoute("10.0.85.1", kTunnelIndex, 5), DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       false, true, true},
      {"on the tunnel interface, other next hop",
       {DefaultRoute("0.0.0.0", kTunnelIndex, 2), DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       false, true, true},
      {"no tunnel route", {DefaultRoute("192.168.1.1", kEthernetIndex, 25)}, false, false, false},
      {"tunnel host route is not a default",
       {Route("1.0.0.1", "255.255.255.255", "10.0.85.1", kTunnelIndex, 1),
        DefaultRoute("192.168.1.1", kEthernetIndex, 25)},
       false, false, false},
      {"unreadable table", {DefaultRoute("10.0.85.1", kTunnelIndex, 1)}, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::sim::SimMachine machine;
    // Interface metric 1: the table shows no route below its interface's metric.
    machine.network.AddAdapter(WithMetric(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}), 1));
    machine.network.AddAdapter(WithMetric(Adapter("Varnel", kTunnelIndex, {"10.0.85.2"}), 1));
    for (const RouteRow& row : c.routes) machine.network.AddRouteRow(row);
    machine.network.SetRouteTableUnreadable(c.unreadable);
    EXPECT_EQ(varnel::HasTunnelDefaultRoute(machine.os), c.listed);
    EXPECT_EQ(varnel::IsTunnelDefaultRouteWinning(machine.os), c.winning);
  }
}

TEST_F(RouteProbesTest, BestRouteProbe) {
  const struct {
    const char* name;
    bool with_tunnel;
    std::vector<RouteRow> routes;
    std::uint32_t error;
    bool via_tunnel;
    const char* log;
  } cases[] = {
      {"tunnel interface chosen", true,
       {DefaultRoute("10.0.85.1", kTunnelIndex, 6), DefaultRoute("192.168.1.1", kEthernetIndex, 25)}, 0, true,
       "diag: best_route 1.0.0.1 via 10.0.85.1 if=7 metric=6"},
      {"physical chosen", true,
       {DefaultRoute("10.0.85.1", kTunnelIndex, 30), DefaultRoute("192.168.1.1", kEthernetIndex, 25)}, 0, false,
       "diag: best_route 1.0.0.1 via 192.168.1.1 if=12 metric=25"},
      {"no adapter: the tunnel gateway decides", false, {DefaultRoute("10.0.85.1", kTunnelIndex, 6)}, 0, true,
       "diag: best_route 1.0.0.1 via 10.0.85.1 if=7 metric=6"},
      {"lookup fails", true, {DefaultRoute("10.0.85.1", kTunnelIndex, 6)}, 1168, false,
       "diag: GetBestRoute(1.0.0.1) failed err=1168 (ignored if table metric wins)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::sim::SimMachine machine;
    machine.network.AddAdapter(WithMetric(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}), 1));
    if (c.with_tunnel) machine.network.AddAdapter(WithMetric(Adapter("Varnel", kTunnelIndex, {"10.0.85.2"}), 1));
    for (const RouteRow& row : c.routes) machine.network.AddRouteRow(row);
    machine.network.SetBestRouteError(c.error);
    // log_ belongs to the fixture and lives across loop passes. It is cleared here, or each case
    // would also see the previous cases' lines.
    log_.Clear();
    EXPECT_EQ(varnel::IsBestRouteViaTunnel(machine.os), c.via_tunnel);
    EXPECT_EQ(log_.Messages(), std::vector<std::string>{c.log});
  }
}

TEST_F(RouteProbesTest, DiagnosticsOfAConnectedMachine) {
  AddAdapters(true);
  machine_.network.AddRouteRow(DefaultRoute("192.168.1.1", kEthernetIndex, 25));
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kTunnelIndex, 6));
  machine_.network.AddRouteRow(Route("203.0.113.7", "255.255.255.255", "192.168.1.1", kEthernetIndex, 26));
  machine_.network.SetIpv6DefaultRoute(true);

  varnel::LogConnectDiagnostics(machine_.os, "192.168.1.1", "203.0.113.7");
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "=== connect diagnostics begin ===",
                                 "diag: adapter_listed=yes",
                                 "diag: adapter_ip_10.0.85.2=yes",
                                 "diag: default_listed_Varnel=yes",
                                 "diag: default_metric_wins=yes",
                                 "diag: best_route 1.0.0.1 via 10.0.85.1 if=7 metric=6",
                                 "diag: best_route_via_Varnel=yes",
                                 "diag: ipv6_default_present=yes",
                                 "diag: physical_gateway=192.168.1.1",
                                 "diag: server_bypass_ip=203.0.113.7",
                                 "diag: IPv4 default via 10.0.85.1 if=7 metric=6",
                                 "diag: IPv4 default via 192.168.1.1 if=12 metric=25",
                                 "diag: IPv4 default route count=2",
                                 "=== connect diagnostics end ===",
                             }));
}

// With only Ethernet and an unreadable table, every tunnel probe answers no and the best-route
// lookup fails with 1168, though no error was set. The empty strings passed in print as "(empty)"
// for the gateway and drop the server_bypass_ip line. The route listing reports its table-size
// failure and prints no count.
TEST_F(RouteProbesTest, DiagnosticsOfAMachineWithoutTunnelOrTable) {
  machine_.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
  machine_.network.SetRouteTableUnreadable(true);
  machine_.network.SetIpv6DefaultRoute(true);  // unreadable table: reported absent

  varnel::LogConnectDiagnostics(machine_.os, "", "");
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{
                                 "=== connect diagnostics begin ===",
                                 "diag: adapter_listed=no",
                                 "diag: adapter_ip_10.0.85.2=no",
                                 "diag: default_listed_Varnel=no",
                                 "diag: default_metric_wins=no",
                                 "diag: GetBestRoute(1.0.0.1) failed err=1168 (ignored if table metric wins)",
                                 "diag: best_route_via_Varnel=no",
                                 "diag: ipv6_default_present=no",
                                 "diag: physical_gateway=(empty)",
                                 "diag: GetIpForwardTable size failed",
                                 "=== connect diagnostics end ===",
                             }));
}

TEST_F(RouteProbesTest, DefaultRouteListingCountsOnlyDefaults) {
  AddAdapters(false);
  machine_.network.AddRouteRow(Route("192.168.1.0", "255.255.255.0", "0.0.0.0", kEthernetIndex, 281));
  machine_.network.AddRouteRow(DefaultRoute("0.0.0.0", kWifiIndex, 40));
  varnel::LogIpv4DefaultRoutes(machine_.network);
  EXPECT_EQ(log_.Messages(), (std::vector<std::string>{"diag: IPv4 default via 0.0.0.0 if=14 metric=40",
                                                       "diag: IPv4 default route count=1"}));
}

}  // namespace
