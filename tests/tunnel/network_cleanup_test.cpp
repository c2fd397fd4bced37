#include "engine/tunnel/network_cleanup.h"

#include <gtest/gtest.h>

#include "engine/support/command_exec.h"
#include "engine/tunnel/netsh_commands.h"
#include "tests/tunnel/route_machine.h"

namespace {

using varnel::test::Adapter;
using varnel::test::DefaultRoute;
using varnel::test::kEthernetIndex;
using varnel::test::kTunnelIndex;
using varnel::test::Route;
using Lines = std::vector<std::string>;

// Inherits machine_, log_ and the Commands/RouteLines filters from RouteMachineTest.
class NetworkCleanupTest : public varnel::test::RouteMachineTest {
 protected:
  // Host routes of a session: two to the server (one through the tunnel), one bypass,
  // plus routes that are not the session's.
  void AddSessionRoutes() {
    AddUplink();
    AddTunnelAdapter();
    machine_.network.AddRouteRow(Route("203.0.113.7", "255.255.255.255", "192.168.1.1", kEthernetIndex, 26));
    machine_.network.AddRouteRow(Route("203.0.113.7", "255.255.255.255", "10.0.85.1", kTunnelIndex, 6));
    machine_.network.AddRouteRow(Route("93.184.216.34", "255.255.255.255", "192.168.1.1", kEthernetIndex, 26));
    machine_.network.AddRouteRow(Route("203.0.113.0", "255.255.255.0", "192.168.1.1", kEthernetIndex, 26));
    machine_.network.AddRouteRow(Route("9.9.9.9", "255.255.255.255", "192.168.1.1", kEthernetIndex, 26));
  }
};

TEST_F(NetworkCleanupTest, HostRoutesGoWhateverTheirGateway) {
  AddSessionRoutes();
  varnel::DeleteHostRoutes(machine_.os, {"203.0.113.7", "93.184.216.34", "not.an.address", ""}, "192.168.1.1");
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 203.0.113.0/24 via 192.168.1.1 if=12 metric=26",
                                 "route 9.9.9.9/32 via 192.168.1.1 if=12 metric=26"}));
}

TEST_F(NetworkCleanupTest, UnreadableTableFallsBackToTheRouteToolThroughTheGateway) {
  AddSessionRoutes();
  machine_.network.SetRouteTableUnreadable(true);
  varnel::DeleteHostRoutes(machine_.os, {"203.0.113.7", "not.an.address", "93.184.216.34"}, "192.168.1.1");
  machine_.network.SetRouteTableUnreadable(false);
  EXPECT_EQ(Commands(), (Lines{"route DELETE 203.0.113.7 MASK 255.255.255.255 192.168.1.1",
                               "route DELETE 93.184.216.34 MASK 255.255.255.255 192.168.1.1"}));
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 203.0.113.0/24 via 192.168.1.1 if=12 metric=26",
                                 "route 203.0.113.7/32 via 10.0.85.1 if=7 metric=6",
                                 "route 9.9.9.9/32 via 192.168.1.1 if=12 metric=26"}));
}

TEST_F(NetworkCleanupTest, HostRoutesNothingToDo) {
  AddSessionRoutes();
  const Lines before = machine_.network.StateLines();
  varnel::DeleteHostRoutes(machine_.os, {}, "192.168.1.1");
  machine_.network.SetRouteTableUnreadable(true);
  // An unreadable table plus an empty gateway leaves nothing to name, so no command runs. The
  // earlier empty address list is also a no-op.
  varnel::DeleteHostRoutes(machine_.os, {"203.0.113.7"}, "");  // no gateway to name
  machine_.network.SetRouteTableUnreadable(false);
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_EQ(machine_.network.StateLines(), before);
}

TEST_F(NetworkCleanupTest, TunnelDefaultRoutesAreDropped) {
  AddUplink();
  AddTunnelAdapter();
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kTunnelIndex, 6));
  machine_.network.AddRouteRow(DefaultRoute("0.0.0.0", kTunnelIndex, 6));
  machine_.network.AddRouteRow(Route("10.0.85.0", "255.255.255.0", "0.0.0.0", kTunnelIndex, 6));
  EXPECT_EQ(varnel::DropAdapterDefaultRoutes(machine_.os), 2);
  EXPECT_EQ(log_.Messages(), Lines{"fast-disconnect: dropped 2 Varnel default route(s)"});
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 10.0.85.0/24 via 0.0.0.0 if=7 metric=6"}));
  EXPECT_EQ(Commands(), Lines{});
}

TEST_F(NetworkCleanupTest, LanOn10_0_85KeepsItsDefaultRouteWhileTheAdapterExists) {
  machine_.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"10.0.85.20"}));
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kEthernetIndex, 25));
  AddTunnelAdapter();
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kTunnelIndex, 6));
  EXPECT_EQ(varnel::DropAdapterDefaultRoutes(machine_.os), 1);
  EXPECT_EQ(log_.Messages(), Lines{"fast-disconnect: dropped 1 Varnel default route(s)"});
  EXPECT_EQ(RouteLines(), Lines{"route 0.0.0.0/0 via 10.0.85.1 if=12 metric=25"});
}

TEST_F(NetworkCleanupTest, WithoutTheAdapterNoDefaultRouteIsTheTunnels) {
  AddUplink();
  // A default route on index 7 with no adapter at that index is left alone. This holds whether the
  // table is readable or not, and nothing is logged.
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kTunnelIndex, 6));
  const Lines before = machine_.network.StateLines();
  EXPECT_EQ(varnel::DropAdapterDefaultRoutes(machine_.os), 0);
  machine_.network.SetRouteTableUnreadable(true);
  EXPECT_EQ(varnel::DropAdapterDefaultRoutes(machine_.os), 0);
  machine_.network.SetRouteTableUnreadable(false);
  EXPECT_EQ(machine_.network.StateLines(), before);
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(NetworkCleanupTest, UnreadableTableDropsThroughTheRouteToolOnTheAdapterOnly) {
  machine_.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"10.0.85.20"}));
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kEthernetIndex, 25));
  AddTunnelAdapter();
  machine_.network.AddRouteRow(DefaultRoute("10.0.85.1", kTunnelIndex, 6));
  machine_.network.SetRouteTableUnreadable(true);
  // The fallback issues one "route DELETE" restricted by "IF 7", so the Ethernet route through the
  // same gateway survives. The count stays 0, because no row was removed through the table.
  EXPECT_EQ(varnel::DropAdapterDefaultRoutes(machine_.os), 0);
  machine_.network.SetRouteTableUnreadable(false);
  EXPECT_EQ(Commands(), Lines{"route DELETE 0.0.0.0 MASK 0.0.0.0 10.0.85.1 IF 7"});
  EXPECT_EQ(RouteLines(), Lines{"route 0.0.0.0/0 via 10.0.85.1 if=12 metric=25"});
}

TEST_F(NetworkCleanupTest, TunnelAddressIsClearedFromTunnelAdaptersOnly) {
  machine_.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"10.0.85.2"}));
  machine_.network.AddAdapter(Adapter("Varnel", kTunnelIndex, {"10.0.85.2"}));
  machine_.network.AddAdapter(Adapter("Varnel 2", 8, {"10.0.85.7", "10.0.85.2"}));
  machine_.network.AddAdapter(Adapter("Varnel Network", 9, {"10.0.85.2"}));
  EXPECT_TRUE(varnel::ClearAdapterAddress(machine_.network));
  EXPECT_EQ(log_.Messages(), (Lines{"fast-disconnect: cleared Varnel address 10.0.85.2",
                                    "fast-disconnect: cleared Varnel address 10.0.85.2"}));
  Lines addresses;
  for (const std::string& line : machine_.network.StateLines()) {
    if (line.find(" address=") != std::string::npos) addresses.push_back(line);
  }
  EXPECT_EQ(addresses, (Lines{"adapter \"Ethernet\" address=10.0.85.2/24", "adapter \"Varnel 2\" address=10.0.85.7/24",
                              "adapter \"Varnel Network\" address=10.0.85.2/24"}));

  log_.Clear();
  // A second call finds nothing left to clear, and an unreadable adapter list also returns false.
  // Neither logs.
  EXPECT_FALSE(varnel::ClearAdapterAddress(machine_.network));
  machine_.network.SetAdapterListUnreadable(true);
  EXPECT_FALSE(varnel::ClearAdapterAddress(machine_.network));
  EXPECT_TRUE(log_.Messages().empty());
}

TEST_F(NetworkCleanupTest, NetshCommandsConfigureTheNamedAdapter) {
  AddUplink();
  varnel::sim::SimAdapter tunnel = Adapter("Varnel 2", kTunnelIndex);
  // The adapter starts disabled so the enable command has a visible effect on the state lines.
  tunnel.admin_enabled = false;
  machine_.network.AddAdapter(tunnel);
  const Lines commands = {
      varnel::SetTunnelAddressCommand("Varnel 2"),
      varnel::EnableInterfaceCommand("Varnel 2"),
      varnel::SetTunnelMetricCommand("Varnel 2"),
      varnel::AddTunnelDefaultRouteCommand("Varnel 2"),
  };
  EXPECT_EQ(commands,
            (Lines{"netsh interface ip set address name=\"Varnel 2\" source=static addr=10.0.85.2 "
                   "mask=255.255.255.0 gateway=none",
                   "netsh interface set interface name=\"Varnel 2\" admin=ENABLED",
                   "netsh interface ipv4 set interface interface=\"Varnel 2\" metric=1",
                   "netsh interface ip add route 0.0.0.0/0 \"Varnel 2\" 10.0.85.1 metric=1"}));
  for (const std::string& command : commands) {
    // Each built command must succeed when run through the simulator.
    EXPECT_TRUE(varnel::RunHiddenCommand(machine_.commands, command, 1000, true)) << command;
  }
  const Lines state = machine_.network.StateLines();
  // Each fact shows one of the four commands taking effect on the adapter named "Varnel 2" at
  // index 7.
  for (const char* fact : {"adapter \"Varnel 2\" address=10.0.85.2/24", "adapter \"Varnel 2\" admin=enabled",
                           "adapter \"Varnel 2\" metric=1", "route 0.0.0.0/0 via 10.0.85.1 if=7 metric=2"}) {
    EXPECT_NE(std::find(state.begin(), state.end(), fact), state.end()) << fact;
  }
  // Every command was one the simulator recognised, so none was silently ignored.
  EXPECT_TRUE(machine_.network.UnknownCommands().empty());
}

TEST_F(NetworkCleanupTest, NetshRefusesNamesThatBreakTheQuoting) {
  using Builder = std::string (*)(const std::string&);
  const Builder builders[] = {varnel::SetTunnelAddressCommand, varnel::EnableInterfaceCommand,
                              varnel::SetTunnelMetricCommand, varnel::AddTunnelDefaultRouteCommand};
  // A lone quote and a lone percent sign are refused as well as embedded ones. All four builders
  // return an empty string and log the refusal.
  for (const char* name : {"Var\"nel", "Varnel %PATH%", "\"", "%"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(varnel::IsCommandSafeAdapterName(name));
    for (Builder build : builders) {
      log_.Clear();
      EXPECT_EQ(build(name), "");
      EXPECT_EQ(log_.Messages(),
                Lines{"refusing adapter name with a double quote or percent sign in a command line"});
    }
  }
  // Only double quotes and percent signs are refused, so parentheses and an ampersand pass.
  EXPECT_TRUE(varnel::IsCommandSafeAdapterName("Varnel (2) & co"));
}

}  // namespace
