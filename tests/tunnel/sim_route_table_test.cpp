// The simulated route table keeps the metric contract of Windows: a route has its own
// metric and the table shows it added to its interface's current metric; the row form
// (CreateIpForwardEntry) takes that sum and refuses a row below the interface's metric.
#include <gtest/gtest.h>

#include "engine/tunnel/ipv4_text.h"
#include "tests/tunnel/route_machine.h"

namespace varnel::test {
namespace {

// The error the row form must record when it refuses a route below its interface's metric.
constexpr std::uint32_t kErrorBadArguments = 0xA0;

// The route is added at 35 on an interface at 25, so its own metric is 10. Raising the interface
// to 5000 must then show 5010 in the stored routes, in the table read and in the best-route lookup
// alike.
TEST(SimRouteTable, ARouteShowsItsOwnMetricOnTopOfItsInterfacesCurrentOne) {
  sim::SimMachine machine;
  machine.network.AddAdapter(WithMetric(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}), 25));
  machine.network.AddRouteRow(DefaultRoute("192.168.1.1", kEthernetIndex, 35));
  ASSERT_EQ(machine.network.Routes().size(), 1u);
  EXPECT_EQ(machine.network.Routes()[0].metric1, 35u);

  ASSERT_TRUE(machine.network.SetInterfaceMetric(kEthernetIndex, os::InterfaceMetric{5000, false}));
  EXPECT_EQ(machine.network.Routes()[0].metric1, 5010u) << "the route's own 10 on the new interface metric";
  EXPECT_EQ(machine.network.ReadIpv4Routes().rows[0].metric1, 5010u);
  EXPECT_EQ(machine.network.FindBestRoute(Ip("1.2.3.4")).row.metric1, 5010u);
}

// AddRoute is the row form, whose metric includes the interface's. Dropping the interface to 25
// afterwards exposes the stored own metric: 5010 over 5000 keeps 10 and shows 35, and an equal
// 5000 keeps 0 and shows 25.
TEST(SimRouteTable, TheRowFormRefusesAMetricBelowTheInterfacesAndKeepsTheRest) {
  const struct {
    const char* what;
    std::uint32_t interface_metric;
    std::uint32_t row_metric;
    bool added;
    std::uint32_t error;
    std::uint32_t shown_after_interface_25;
  } cases[] = {
      {"below the interface", 5000, 35, false, kErrorBadArguments, 0},
      {"equal to the interface", 5000, 5000, true, 0, 25},
      {"above the interface", 5000, 5010, true, 0, 35},
      {"interface back to 25 first", 25, 35, true, 0, 35},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sim::SimMachine machine;
    machine.network.AddAdapter(WithMetric(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}), c.interface_metric));
    EXPECT_EQ(machine.network.AddRoute(Route("8.8.8.8", "255.255.255.255", "192.168.1.1", kEthernetIndex,
                                             c.row_metric)),
              c.added);
    EXPECT_EQ(machine.network.last_add_error(), c.error);
    // Runs for refused cases too, so an empty table there shows that nothing was kept.
    machine.network.SetInterfaceMetric(kEthernetIndex, os::InterfaceMetric{25, false});
    if (c.added) {
      ASSERT_EQ(machine.network.Routes().size(), 1u);
      EXPECT_EQ(machine.network.Routes()[0].metric1, c.shown_after_interface_25);
    } else {
      EXPECT_TRUE(machine.network.Routes().empty());
    }
  }
}

// The route tool's METRIC 1 is the route's own metric, whatever the interface stood at when the
// route was added. On the later interface metric of 25 it shows 26.
TEST(SimRouteTable, TheRouteToolsMetricIsTheRoutesOwn) {
  sim::SimMachine machine;
  machine.network.AddAdapter(WithMetric(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}), 5000));
  EXPECT_EQ(machine.network.RunCommand("route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1", 1000).exit_code,
            0u);
  machine.network.SetInterfaceMetric(kEthernetIndex, os::InterfaceMetric{25, false});
  ASSERT_EQ(machine.network.Routes().size(), 1u);
  EXPECT_EQ(machine.network.Routes()[0].metric1, 26u);
}

TEST(SimRouteTable, AnAdapterThatLosesItsLinkTakesItsRoutesAlongAndBringsThemBack) {
  sim::SimMachine machine;
  machine.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
  machine.network.AddRouteRow(DefaultRoute("192.168.1.1", kEthernetIndex, 35));
  const auto route_add = [&] {
    return machine.network.RunCommand("route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1", 1000).exit_code;
  };
  ASSERT_EQ(route_add(), 0u);

  ASSERT_TRUE(machine.network.SetAdapterUp("Ethernet", false));
  EXPECT_TRUE(machine.network.Routes().empty());
  EXPECT_TRUE(machine.network.ReadIpv4Routes().rows.empty());
  EXPECT_NE(route_add(), 0u) << "nothing is reached through a link that is down";

  ASSERT_TRUE(machine.network.SetAdapterUp("Ethernet", true));
  EXPECT_EQ(machine.network.Routes().size(), 2u) << "both routes are back with the link";
  EXPECT_FALSE(machine.network.SetAdapterUp("Wi-Fi", false)) << "no such adapter";
}

TEST(SimRouteTable, ARebootKeepsWhatIsStoredAndForgetsWhatWasActiveOnly) {
  sim::SimMachine machine;
  sim::SimAdapter ethernet = Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"});
  ethernet.dhcp_dns = {"192.168.1.1"};
  machine.network.AddAdapter(ethernet);
  machine.network.AddRouteRow(DefaultRoute("192.168.1.1", kEthernetIndex, 25));  // the machine's own
  auto run = [&](const std::string& command) { return machine.network.RunCommand(command, 1000).exit_code; };
  ASSERT_EQ(run("route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1"), 0u);
  ASSERT_EQ(run("route -p ADD 9.9.9.9 MASK 255.255.255.255 192.168.1.1 METRIC 3 IF 12"), 0u);
  ASSERT_EQ(run("netsh interface ipv4 set dns name=12 static 127.0.0.1 primary validate=no"), 0u);
  ASSERT_EQ(run("netsh interface ipv4 set dns name=\"Ethernet\" dhcp"), 0u);
  EXPECT_TRUE(machine.network.HasPersistentRouteValue("9.9.9.9,255.255.255.255,192.168.1.1,3"));
  machine.network.CreateTunnelAdapter();

  machine.Reboot({{"Ethernet", 30}});
  std::vector<std::string> routes;
  for (const os::RouteRow& r : machine.network.Routes()) {
    routes.push_back(FormatIpv4(r.destination) + " if=" + std::to_string(r.if_index));
  }
  EXPECT_EQ(routes, (std::vector<std::string>{"0.0.0.0 if=30", "9.9.9.9 if=30"}));
  const std::vector<sim::SimAdapter> adapters = machine.network.Adapters();
  ASSERT_EQ(adapters.size(), 1u) << "Wintun's adapter is gone";
  EXPECT_EQ(adapters[0].index, 30u);
  EXPECT_EQ(adapters[0].dns, std::vector<std::string>{"192.168.1.1"}) << "DHCP hands out its resolvers again";

  ASSERT_EQ(run("route DELETE 9.9.9.9"), 0u);
  EXPECT_FALSE(machine.network.HasPersistentRouteValue("9.9.9.9,255.255.255.255,192.168.1.1,3"));
  machine.Reboot({});
  EXPECT_EQ(machine.network.Routes().size(), 1u) << "a route DELETE empties the persistent store too";
}

}  // namespace
}  // namespace varnel::test
