#include "engine/tunnel/bypass_routes.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/network_cleanup.h"
#include "tests/sim/temp_dir.h"
#include "tests/tunnel/route_machine.h"

namespace {

using varnel::BypassState;
using varnel::LeftLanRoute;
using varnel::test::Adapter;
using varnel::test::DefaultRoute;
using varnel::test::Ip;
using varnel::test::kEthernetIndex;
using varnel::test::kTunnelIndex;
using varnel::test::kWifiIndex;
using varnel::test::Route;
using Lines = std::vector<std::string>;

TEST(Ipv4Text, ParseIsStrict) {
  const struct {
    const char* text;
    std::optional<varnel::os::Ipv4> value;
  } cases[] = {
      {"1.2.3.4", 0x01020304u},     {"0.0.0.0", 0u},          {"255.255.255.255", 0xffffffffu},
      {"256.1.1.1", std::nullopt},  {"1.2.3", std::nullopt},  {"1.2.3.4.5", std::nullopt},
      {"1..3.4", std::nullopt},     {"1.2.3.", std::nullopt}, {" 1.2.3.4", std::nullopt},
      {"1.2.3.4 ", std::nullopt},   {"1.2.3.-4", std::nullopt}, {"1.2.3.4a", std::nullopt},
      {"1234.1.1.1", std::nullopt}, {"1.2.3.0004", std::nullopt}, {"", std::nullopt},
      {"+1.2.3.4", std::nullopt},   {"0x1.2.3.4", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(varnel::ParseIpv4(c.text), c.value) << "'" << c.text << "'";
    // Every accepted text must format back to exactly itself, which ties FormatIpv4 to ParseIpv4's
    // canonical form.
    if (c.value) {
      EXPECT_EQ(varnel::FormatIpv4(*c.value), c.text);
    }
  }
}

TEST(Ipv4Text, UnsafeRouteReasons) {
  const struct {
    const char* destination;
    const char* mask;
    const char* reason;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0", "prefix shorter than /1"},
      {"192.168.1.0", "0.0.0.0", "prefix shorter than /1"},
      {"192.168.1.0", "127.255.255.0", "prefix shorter than /1"},
      {"0.1.2.3", "255.255.255.255", "this-network range 0.0.0.0/8"},
      {"0.0.0.0", "128.0.0.0", "this-network range 0.0.0.0/8"},
      {"127.0.0.1", "255.255.255.255", "loopback range 127.0.0.0/8"},
      {"169.254.1.1", "255.255.255.255", "link-local range 169.254.0.0/16"},
      {"224.0.0.251", "255.255.255.255", "multicast range 224.0.0.0/4"},
      {"239.255.255.250", "255.255.255.255", "multicast range 224.0.0.0/4"},
      {"255.255.255.255", "255.255.255.255", "broadcast address"},
      {"10.0.85.9", "255.255.255.255", "tunnel subnet 10.0.85.0/24"},
      {"10.0.85.0", "255.255.255.0", "tunnel subnet 10.0.85.0/24"},
      {"10.0.84.255", "255.255.255.255", ""},
      {"10.0.86.0", "255.255.255.0", ""},
      {"10.0.0.0", "255.0.0.0", ""},
      {"128.0.0.0", "128.0.0.0", ""},
      {"1.1.1.1", "255.255.255.255", ""},
      {"169.253.255.255", "255.255.255.255", ""},
  };
  // Ip converts the text form to the numeric address that UnsafeRouteReason takes.
  for (const auto& c : cases) {
    EXPECT_EQ(varnel::UnsafeRouteReason(Ip(c.destination), Ip(c.mask)), c.reason)
        << c.destination << " MASK " << c.mask;
  }
}

// Repeated answers are dropped and first-seen order is kept. A literal address comes back as is
// even with no network (nullptr), but a name with no network resolves to nothing.
// ResolveServerAddress returns the first answer, or an empty string when there is none.
TEST(ResolveHostAddresses, LiteralAsIsNamesWithoutRepeats) {
  varnel::sim::SimMachine machine;
  machine.network.SetNames({{"dup.test", {"1.2.3.4", "5.6.7.8", "1.2.3.4"}}});
  EXPECT_EQ(varnel::ResolveHostAddresses(&machine.network, "dup.test"), (Lines{"1.2.3.4", "5.6.7.8"}));
  EXPECT_EQ(varnel::ResolveHostAddresses(&machine.network, "9.9.9.9"), Lines{"9.9.9.9"});
  EXPECT_EQ(varnel::ResolveHostAddresses(nullptr, "9.9.9.9"), Lines{"9.9.9.9"});
  EXPECT_EQ(varnel::ResolveHostAddresses(&machine.network, "nowhere.test"), Lines{});
  EXPECT_EQ(varnel::ResolveHostAddresses(nullptr, "dup.test"), Lines{});
  EXPECT_EQ(varnel::ResolveServerAddress(&machine.network, "dup.test"), "1.2.3.4");
  EXPECT_EQ(varnel::ResolveServerAddress(&machine.network, "nowhere.test"), "");
}

class BypassRoutesTest : public varnel::test::RouteMachineTest {
 protected:
  // ProgramData gives the LAN route record a home. tunnel.test resolves inside the tunnel subnet,
  // so a name can lead to a refused address.
  void SetUp() override {
    machine_.paths.program_data = dir_ / "ProgramData";
    std::filesystem::create_directories(machine_.paths.program_data);
    AddUplink();
    machine_.network.SetNames({
        {"example.com", {"93.184.216.34", "93.184.216.35"}},
        {"www.example.com", {"93.184.216.35", "93.184.216.36"}},
        {"tunnel.test", {"10.0.85.9"}},
    });
  }
  // Host routes the machine now has through the uplink's gateway.
  Lines HostRoutesViaGateway() {
    Lines out;
    for (const varnel::os::RouteRow& row : machine_.network.Routes()) {
      // Keeps only /32 rows through the uplink's gateway on the Ethernet index, so the machine's
      // other routes do not count.
      if (row.mask == 0xffffffffu && row.next_hop == Ip("192.168.1.1") && row.if_index == kEthernetIndex) {
        out.push_back(varnel::FormatIpv4(row.destination));
      }
    }
    return out;
  }

  varnel::sim::TempDir dir_;
  BypassState state_;
};

// Each case uses a fresh machine whose Ethernet has interface metric 25. The command's METRIC 1
// appears as 26, so the engine's metric adds to the interface's. Prefixed and bare names resolve
// alike, a literal routes to itself, and entries that cannot name one host are logged and skipped.
// An empty entry logs nothing.
TEST_F(BypassRoutesTest, EntriesBecomeHostRoutesViaTheGateway) {
  const struct {
    const char* entry;
    Lines routes;
    Lines log;
  } cases[] = {
      {"domain:example.com",
       {"93.184.216.34", "93.184.216.35"},
       {"bypass: example.com -> 93.184.216.34", "bypass: example.com -> 93.184.216.35"}},
      {"full:example.com",
       {"93.184.216.34", "93.184.216.35"},
       {"bypass: example.com -> 93.184.216.34", "bypass: example.com -> 93.184.216.35"}},
      {"example.com",
       {"93.184.216.34", "93.184.216.35"},
       {"bypass: example.com -> 93.184.216.34", "bypass: example.com -> 93.184.216.35"}},
      {"203.0.113.7", {"203.0.113.7"}, {"bypass: 203.0.113.7 -> 203.0.113.7"}},
      {"regexp:x", {}, {"bypass: no host route possible for 'regexp:x'"}},
      {"geosite:cn", {}, {"bypass: no host route possible for 'geosite:cn'"}},
      {"domain:", {}, {"bypass: no host route possible for 'domain:'"}},
      {"", {}, {}},
      {"nowhere.test", {}, {"bypass: could not resolve 'nowhere.test'"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    varnel::sim::SimMachine machine;
    machine.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
    machine.network.AddRouteRow(DefaultRoute("192.168.1.1", kEthernetIndex, 25));
    machine.network.SetNames({{"example.com", {"93.184.216.34", "93.184.216.35"}}});
    BypassState state;
    log_.Clear();
    // The state passed in records every added route in bypass_routes, which must equal the routes
    // found in the table.
    varnel::AddHostBypassRoutes(machine.os, state, c.entry);

    Lines routes;
    for (const varnel::os::RouteRow& row : machine.network.Routes()) {
      if (row.mask != 0xffffffffu) continue;
      EXPECT_EQ(row.next_hop, Ip("192.168.1.1"));
      EXPECT_EQ(row.if_index, kEthernetIndex);
      EXPECT_EQ(row.metric1, 26u) << "METRIC 1 on an interface of metric 25";
      routes.push_back(varnel::FormatIpv4(row.destination));
    }
    EXPECT_EQ(routes, c.routes);
    EXPECT_EQ(log_.Messages(), c.log);
    EXPECT_EQ(state.bypass_routes, c.routes);
  }
}

TEST_F(BypassRoutesTest, UnsafeAddressesNeverReachTheRouteTool) {
  const struct {
    const char* entry;
    const char* address;
  } cases[] = {
      {"0.0.0.0", "0.0.0.0"},           {"127.0.0.1", "127.0.0.1"},
      {"169.254.1.1", "169.254.1.1"},   {"224.0.0.251", "224.0.0.251"},
      {"255.255.255.255", "255.255.255.255"}, {"10.0.85.9", "10.0.85.9"},
      {"domain:tunnel.test", "10.0.85.9"},
  };
  const Lines before = machine_.network.StateLines();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    log_.Clear();
    varnel::AddHostBypassRoutes(machine_.os, state_, c.entry);
    const Lines log = log_.Messages();
    ASSERT_EQ(log.size(), 1u);
    // host is the text after the first colon, or the whole entry when there is none: find returns
    // npos, and npos + 1 wraps to 0.
    const std::string host = std::string(c.entry).substr(std::string(c.entry).find(':') + 1);
    // rfind at position 0 checks only that the line starts with the refusal text; the reason
    // inside the parentheses is not compared.
    EXPECT_EQ(log[0].rfind("bypass: refusing route for '" + host + "' to " + c.address + " (", 0), 0u) << log[0];
  }
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_EQ(machine_.network.StateLines(), before);
  EXPECT_TRUE(state_.bypass_routes.empty());
}

TEST_F(BypassRoutesTest, AnAddressIsRoutedOnceAndNeverTheServers) {
  state_.server_address = "93.184.216.34";
  varnel::AddHostBypassRoutes(machine_.os, state_, "example.com");
  varnel::AddHostBypassRoutes(machine_.os, state_, "www.example.com");
  varnel::AddHostBypassRoutes(machine_.os, state_, "93.184.216.36");
  EXPECT_EQ(log_.Messages(), (Lines{"bypass: example.com -> 93.184.216.35", "bypass: www.example.com -> 93.184.216.36"}));
  EXPECT_EQ(HostRoutesViaGateway(), (Lines{"93.184.216.35", "93.184.216.36"}));
  EXPECT_EQ(state_.bypass_routes, (Lines{"93.184.216.35", "93.184.216.36"}));
  // Each added route is preceded by a DELETE of the same destination, so any route already there
  // gives way.
  EXPECT_EQ(Commands(), (Lines{"route DELETE 93.184.216.35",
                               "route ADD 93.184.216.35 MASK 255.255.255.255 192.168.1.1 METRIC 1",
                               "route DELETE 93.184.216.36",
                               "route ADD 93.184.216.36 MASK 255.255.255.255 192.168.1.1 METRIC 1"}));
}

// With no default route there is no gateway to use: the engine logs once and touches neither the
// table nor the state.
TEST(BypassRoutesNoGateway, NothingIsRoutedWithoutAGateway) {
  varnel::sim::SimMachine machine;
  machine.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
  machine.network.SetNames({{"example.com", {"93.184.216.34"}}});
  varnel::test::LogCapture log;
  BypassState state;
  varnel::AddHostBypassRoutes(machine.os, state, "domain:example.com");
  EXPECT_EQ(log.Messages(), Lines{"bypass: no physical gateway, skipping routes for 'example.com'"});
  EXPECT_TRUE(machine.network.Routes().empty());
  EXPECT_TRUE(state.bypass_routes.empty());
}

TEST_F(BypassRoutesTest, DisplacedHostRouteIsPutBackExactly) {
  // The machine's own route to 8.8.8.8 through another uplink, and a stale one of the tunnel's.
  machine_.network.AddAdapter(Adapter("Wi-Fi", kWifiIndex, {"192.168.2.10"}));
  machine_.network.AddRouteRow(Route("8.8.8.8", "255.255.255.255", "192.168.2.1", kWifiIndex, 40));
  // before is taken without the stale tunnel route, so the final comparison shows that route gone
  // and the Wi-Fi one restored unchanged.
  const Lines before = machine_.network.StateLines();
  machine_.network.AddRouteRow(Route("8.8.8.8", "255.255.255.255", "10.0.85.1", kTunnelIndex, 2));

  varnel::AddHostBypassRoutes(machine_.os, state_, "8.8.8.8");
  // The DELETE clears both older routes to 8.8.8.8. Only the Wi-Fi route is kept in
  // displaced_routes for restoring.
  EXPECT_EQ(Commands(), (Lines{"route DELETE 8.8.8.8", "route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1"}));
  EXPECT_EQ(HostRoutesViaGateway(), Lines{"8.8.8.8"});
  EXPECT_EQ(machine_.network.Routes().size(), 2u) << "the uplink's default and the bypass route only";
  // A second pass over the same address must not remember the bypass route as the machine's.
  varnel::DeleteRouteRemembering(machine_.os, state_, "8.8.8.8");
  // Still one entry: the second delete removed only the bypass route through the gateway, and that
  // route is not recorded as displaced.
  ASSERT_EQ(state_.displaced_routes.size(), 1u);

  // Disconnect: the bypass route goes, the machine's own comes back as it was.
  varnel::DeleteHostRoutes(machine_.os, state_.bypass_routes, state_.physical_gateway);
  varnel::RestoreDisplacedRoutes(machine_.os, state_);
  EXPECT_EQ(machine_.network.StateLines(), before);
  EXPECT_TRUE(state_.displaced_routes.empty());
}

TEST_F(BypassRoutesTest, ADisplacedRouteComesBackWhileItsInterfaceStillHasTheSessionsMetric) {
  // Wi-Fi at metric 25, its route to 8.8.8.8 shown at 40: 15 of its own.
  machine_.network.AddAdapter(Adapter("Wi-Fi", kWifiIndex, {"192.168.2.10"}));
  machine_.network.AddRouteRow(Route("8.8.8.8", "255.255.255.255", "192.168.2.1", kWifiIndex, 40));
  const Lines before = machine_.network.StateLines();
  // The route is stored with its own part of the metric (40 shown minus the interface's 25) rather
  // than the 40 shown, so the restore does not depend on the interface metric at restore time.
  varnel::AddHostBypassRoutes(machine_.os, state_, "8.8.8.8");
  ASSERT_EQ(state_.displaced_routes.size(), 1u);
  EXPECT_EQ(state_.displaced_routes[0].route_metric, 15u);

  // DNS protection raised the Wi-Fi's metric; the stop puts routes back before the
  // adapters' metrics, which come back on a thread of their own.
  ASSERT_TRUE(machine_.network.SetInterfaceMetric(kWifiIndex, varnel::os::InterfaceMetric{5000, false}));
  varnel::DeleteHostRoutes(machine_.os, state_.bypass_routes, state_.physical_gateway);
  varnel::RestoreDisplacedRoutes(machine_.os, state_);
  // The restore's add succeeds while the interface sits at 5000. Once the metric returns to 25,
  // the route shows 40 again as it did before.
  EXPECT_EQ(machine_.network.last_add_error(), 0u);
  ASSERT_TRUE(machine_.network.SetInterfaceMetric(kWifiIndex, varnel::os::InterfaceMetric{25, true}));
  EXPECT_EQ(machine_.network.StateLines(), before);
}

TEST_F(BypassRoutesTest, UnreadableTableKeepsTheMachinesRoutes) {
  machine_.network.AddAdapter(Adapter("Wi-Fi", kWifiIndex, {"192.168.2.10"}));
  machine_.network.AddRouteRow(Route("8.8.8.8", "255.255.255.255", "192.168.2.1", kWifiIndex, 40));
  // The gateway is set by hand as a connect would set it, so only the delete path runs.
  state_.physical_gateway = "192.168.1.1";
  machine_.network.SetRouteTableUnreadable(true);
  varnel::DeleteRouteRemembering(machine_.os, state_, "8.8.8.8");
  machine_.network.SetRouteTableUnreadable(false);
  EXPECT_TRUE(Logged("bypass: routing table unreadable; existing routes to 8.8.8.8 kept"));
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 8.8.8.8/32 via 192.168.2.1 if=14 metric=40"}));
}

TEST(LanSubnetRoute, MaskFromTheLength) {
  const struct {
    const char* entry;
    bool ok;
    const char* network;
    const char* mask;
  } cases[] = {
      {"192.168.1.10", true, "192.168.1.10", "255.255.255.255"},
      {"10.0.0.0/0", true, "10.0.0.0", "0.0.0.0"},
      {"128.0.0.0/1", true, "128.0.0.0", "128.0.0.0"},
      {"10.0.0.0/8", true, "10.0.0.0", "255.0.0.0"},
      {"172.16.0.0/12", true, "172.16.0.0", "255.240.0.0"},
      {"192.168.0.0/23", true, "192.168.0.0", "255.255.254.0"},
      {"192.168.1.5/24", true, "192.168.1.5", "255.255.255.0"},
      {"192.168.1.4/31", true, "192.168.1.4", "255.255.255.254"},
      {"10.1.2.3/32", true, "10.1.2.3", "255.255.255.255"},
      {"10.1.2.3/40", true, "10.1.2.3", "255.255.255.255"},
      {"10.1.2.3/-3", true, "10.1.2.3", "0.0.0.0"},
      {"192.168.1.0/abc", false, "", ""},
      {"192.168.1.0/", false, "", ""},
      {"192.168.1.0/99999999999999999999", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    std::string network;
    std::string mask;
    // Starting at true makes the test prove that each call sets malformed, including to false on
    // success.
    bool malformed = true;
    EXPECT_EQ(varnel::LanSubnetRoute(c.entry, &network, &mask, &malformed), c.ok);
    EXPECT_EQ(malformed, !c.ok);
    if (c.ok) {
      EXPECT_EQ(network, c.network);
      EXPECT_EQ(mask, c.mask);
    }
  }
}

TEST_F(BypassRoutesTest, LanEntries) {
  const struct {
    const char* entry;
    const char* add;         // the route command, empty when none runs
    const char* route_line;  // the route the machine ends with, empty when none
    const char* log;         // the engine log line, empty when none
    const char* err;         // the standard-error line, empty when none
  } cases[] = {
      {"192.168.1.0/24", "route ADD 192.168.1.0 MASK 255.255.255.0 192.168.1.1 METRIC 1",
       "route 192.168.1.0/24 via 192.168.1.1 if=12 metric=26", "", ""},
      {"10.0.0.0/8", "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1",
       "route 10.0.0.0/8 via 192.168.1.1 if=12 metric=26", "", ""},
      {"192.168.1.10", "route ADD 192.168.1.10 MASK 255.255.255.255 192.168.1.1 METRIC 1",
       "route 192.168.1.10/32 via 192.168.1.1 if=12 metric=26", "", ""},
      {"10.1.2.3/40", "route ADD 10.1.2.3 MASK 255.255.255.255 192.168.1.1 METRIC 1",
       "route 10.1.2.3/32 via 192.168.1.1 if=12 metric=26", "", ""},
      // Passed unmasked: the route tool refuses it.
      {"192.168.1.5/24", "route ADD 192.168.1.5 MASK 255.255.255.0 192.168.1.1 METRIC 1", "",
       "CMD exit=1: route ADD 192.168.1.5 MASK 255.255.255.0 192.168.1.1 METRIC 1", ""},
      {"192.168.1.0/abc", "", "", "", "VPN Service: skipping malformed bypass subnet: 192.168.1.0/abc\n"},
      {"fd00::/8", "", "", "", "VPN Service: skipping non-IPv4 bypass subnet: fd00::/8\n"},
      {"0.0.0.0/0", "", "", "bypass: refusing LAN route 0.0.0.0 MASK 0.0.0.0 (prefix shorter than /1)", ""},
      {"192.168.5.0/0", "", "", "bypass: refusing LAN route 192.168.5.0 MASK 0.0.0.0 (prefix shorter than /1)", ""},
      {"127.0.0.0/8", "", "", "bypass: refusing LAN route 127.0.0.0 MASK 255.0.0.0 (loopback range 127.0.0.0/8)",
       ""},
      {"10.0.85.0/24", "", "",
       "bypass: refusing LAN route 10.0.85.0 MASK 255.255.255.0 (tunnel subnet 10.0.85.0/24)", ""},
      // A configuration may route only private and shared ranges around the tunnel: the
      // route outlives the session, so a public prefix would leak every later tunnel.
      {"1.0.0.0/1", "", "", "bypass: refusing LAN route 1.0.0.0 MASK 128.0.0.0 (outside the private ranges)", ""},
      {"128.0.0.0/1", "", "", "bypass: refusing LAN route 128.0.0.0 MASK 128.0.0.0 (outside the private ranges)",
       ""},
      {"203.0.113.0/24", "", "",
       "bypass: refusing LAN route 203.0.113.0 MASK 255.255.255.0 (outside the private ranges)", ""},
      {"8.8.8.8", "", "", "bypass: refusing LAN route 8.8.8.8 MASK 255.255.255.255 (outside the private ranges)", ""},
      {"10.0.0.0/7", "", "", "bypass: refusing LAN route 10.0.0.0 MASK 254.0.0.0 (outside the private ranges)", ""},
      {"172.16.0.0/11", "", "", "bypass: refusing LAN route 172.16.0.0 MASK 255.224.0.0 (outside the private ranges)",
       ""},
      {"172.32.0.0/16", "", "", "bypass: refusing LAN route 172.32.0.0 MASK 255.255.0.0 (outside the private ranges)",
       ""},
      {"172.16.0.0/12", "route ADD 172.16.0.0 MASK 255.240.0.0 192.168.1.1 METRIC 1",
       "route 172.16.0.0/12 via 192.168.1.1 if=12 metric=26", "", ""},
      {"100.64.0.0/10", "route ADD 100.64.0.0 MASK 255.192.0.0 192.168.1.1 METRIC 1",
       "route 100.64.0.0/10 via 192.168.1.1 if=12 metric=26", "", ""},
      {"100.127.1.0/24", "route ADD 100.127.1.0 MASK 255.255.255.0 192.168.1.1 METRIC 1",
       "route 100.127.1.0/24 via 192.168.1.1 if=12 metric=26", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    varnel::sim::SimMachine machine;
    machine.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
    machine.network.AddRouteRow(DefaultRoute("192.168.1.1", kEthernetIndex, 25));
    BypassState state;
    log_.Clear();
    testing::internal::CaptureStderr();
    varnel::AddLanBypassRoutes(machine.os, state, {c.entry});
    const std::string err = testing::internal::GetCapturedStderr();

    Lines expected_commands;
    Lines expected_routes{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25"};
    std::string expected_err = c.err;
    // The DELETE target is cut from c.add from index 10, just past "route ADD ", up to the next
    // space. For the first case that gives 192.168.1.0. Commands run through cmd.exe /C.
    if (*c.add != '\0') {
      expected_commands = {"cmd.exe /C route DELETE " + std::string(c.add).substr(10, std::string(c.add).find(' ', 10) - 10),
                           std::string("cmd.exe /C ") + c.add};
      // Any case that runs an add expects that add to be announced on standard error instead of
      // c.err.
      expected_err = std::string("VPN Service: Adding LAN bypass route: ") + c.add + "\n";
    }
    if (*c.route_line != '\0') expected_routes.push_back(c.route_line);
    // Sorted to match the order in which StateLines lists the machine's routes.
    std::sort(expected_routes.begin(), expected_routes.end());
    Lines routes;
    // StateLines holds more than routes; only the lines starting with "route " are compared.
    for (const std::string& line : machine.network.StateLines()) {
      if (line.rfind("route ", 0) == 0) routes.push_back(line);
    }
    EXPECT_EQ(machine.commands.Commands(), expected_commands);
    EXPECT_EQ(routes, expected_routes);
    EXPECT_EQ(log_.Messages(), *c.log == '\0' ? Lines{} : Lines{c.log});
    EXPECT_EQ(err, expected_err);
  }
}

TEST_F(BypassRoutesTest, LanOwnRouteIsLeftAloneUnlessItIsTheTunnels) {
  AddTunnelAdapter();
  // The LAN's on-link route stays; the same destination through the tunnel is replaced.
  machine_.network.AddRouteRow(Route("192.168.1.0", "255.255.255.0", "0.0.0.0", kEthernetIndex, 281));
  machine_.network.AddRouteRow(Route("172.16.0.0", "255.240.0.0", "10.0.85.1", kTunnelIndex, 6));
  testing::internal::CaptureStderr();
  varnel::AddLanBypassRoutes(machine_.os, state_, {"192.168.1.0/24", "172.16.0.0/12"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_.Messages(), Lines{"bypass: LAN route 192.168.1.0 MASK 255.255.255.0 already present; left as it is"});
  EXPECT_EQ(Commands(), (Lines{"route DELETE 172.16.0.0", "route ADD 172.16.0.0 MASK 255.240.0.0 192.168.1.1 METRIC 1"}));
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 172.16.0.0/12 via 192.168.1.1 if=12 metric=26",
                                 "route 192.168.1.0/24 via 0.0.0.0 if=12 metric=281"}));
}

TEST_F(BypassRoutesTest, LanRouteOfAnotherMaskIsPutBackAtDisconnect) {
  // The machine's own 10.0.0.0/16 on Wi-Fi; the configuration bypasses 10.0.0.0/8.
  machine_.network.AddAdapter(Adapter("Wi-Fi", kWifiIndex, {"10.0.3.10"}));
  machine_.network.AddRouteRow(Route("10.0.0.0", "255.255.0.0", "0.0.0.0", kWifiIndex, 281));
  testing::internal::CaptureStderr();
  varnel::AddLanBypassRoutes(machine_.os, state_, {"10.0.0.0/8"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 10.0.0.0/8 via 192.168.1.1 if=12 metric=26"}));

  // Restore brings the /16 back beside the /8 instead of removing the /8, since LAN bypass routes
  // outlive the session.
  varnel::RestoreDisplacedRoutes(machine_.os, state_);
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 10.0.0.0/16 via 0.0.0.0 if=14 metric=281",
                                 "route 10.0.0.0/8 via 192.168.1.1 if=12 metric=26"}));
}

std::filesystem::path LanRecordFile(varnel::sim::SimMachine& machine) {
  // The record of LAN routes left behind, kept under ProgramData so it survives from one session
  // to the next.
  return machine.paths.program_data / "Varnel" / "state" / "lan-routes.txt";
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// LAN routes outlive the session. An earlier connect's route is the engine's own: a later
// connect on another network renews it through today's gateway, and its disconnect does
// not put the stale one back as if it were the machine's.
TEST_F(BypassRoutesTest, LanRouteAnEarlierConnectLeftIsRenewedThroughTodaysGateway) {
  testing::internal::CaptureStderr();
  varnel::AddLanBypassRoutes(machine_.os, state_, {"10.20.0.0/16"});
  // The restore and a fresh BypassState stand for a disconnect and the next connect. The record
  // holds a header line, then destination, mask and gateway separated by tabs.
  varnel::RestoreDisplacedRoutes(machine_.os, state_);
  state_ = BypassState();
  EXPECT_EQ(ReadText(LanRecordFile(machine_)), "varnel-lan-routes 1\n10.20.0.0\t255.255.0.0\t192.168.1.1\n");

  // Another network behind the same adapter.
  ASSERT_TRUE(machine_.network.DeleteRoute(DefaultRoute("192.168.1.1", kEthernetIndex, 25)));
  machine_.network.AddRouteRow(DefaultRoute("192.168.1.254", kEthernetIndex, 25));
  log_.Clear();
  varnel::AddLanBypassRoutes(machine_.os, state_, {"10.20.0.0/16"});
  testing::internal::GetCapturedStderr();
  // No "already present" line: the route matches the record, so it is treated as the engine's own
  // and replaced through the new gateway.
  EXPECT_EQ(log_.Messages(), Lines{});
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.254 if=12 metric=25",
                                 "route 10.20.0.0/16 via 192.168.1.254 if=12 metric=26"}));
  // The disconnect restores nothing through the old gateway, because the route via .1 was never
  // the machine's.
  varnel::RestoreDisplacedRoutes(machine_.os, state_);
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.254 if=12 metric=25",
                                 "route 10.20.0.0/16 via 192.168.1.254 if=12 metric=26"}));
  // The record now names today's gateway, so a later connect recognises the renewed route.
  EXPECT_EQ(ReadText(LanRecordFile(machine_)), "varnel-lan-routes 1\n10.20.0.0\t255.255.0.0\t192.168.1.254\n");
}

// What the session leaves is what the table holds; a table that cannot be read proves
// nothing gone, and the record keeps every route.
TEST_F(BypassRoutesTest, TheLanRoutesLeftAreThoseTheTableStillHolds) {
  testing::internal::CaptureStderr();
  varnel::AddLanBypassRoutes(machine_.os, state_, {"10.20.0.0/16", "10.30.0.0/16"});
  testing::internal::GetCapturedStderr();
  const std::vector<LeftLanRoute> both = state_.left_lan_routes;
  ASSERT_EQ(both.size(), 2u);
  machine_.network.SetRouteTableUnreadable(true);
  EXPECT_EQ(varnel::StillRouted(machine_.os, both), both);
  machine_.network.SetRouteTableUnreadable(false);
  // The route is deleted at its shown metric 26 (interface 25 plus 1). StillRouted then drops that
  // route and keeps the order of the rest.
  ASSERT_TRUE(machine_.network.DeleteRoute(Route("10.30.0.0", "255.255.0.0", "192.168.1.1", kEthernetIndex, 26)));
  EXPECT_EQ(varnel::StillRouted(machine_.os, both), std::vector<LeftLanRoute>{both[0]});
}

// Only the system's record is believed: one a user wrote would have the connect delete
// the machine's own LAN route for good.
TEST_F(BypassRoutesTest, ALanRouteRecordAUserWroteIsNotBelieved) {
  machine_.network.AddRouteRow(Route("192.168.1.0", "255.255.255.0", "0.0.0.0", kEthernetIndex, 281));
  std::filesystem::create_directories(LanRecordFile(machine_).parent_path());
  std::ofstream(LanRecordFile(machine_)) << "varnel-lan-routes 1\n192.168.1.0\t255.255.255.0\t0.0.0.0\n";
  // Marked as the user's, the record is not read. The on-link route it names is then treated as
  // the machine's own, and no command runs.
  machine_.paths.MadeByUser(LanRecordFile(machine_));
  testing::internal::CaptureStderr();
  varnel::AddLanBypassRoutes(machine_.os, state_, {"192.168.1.0/24"});
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(log_.Messages(), (Lines{"bypass: " + LanRecordFile(machine_).string() + " is not the system's; not read",
                                    "bypass: LAN route 192.168.1.0 MASK 255.255.255.0 already present; left as it is"}));
  EXPECT_EQ(Commands(), Lines{});
  EXPECT_EQ(RouteLines(), (Lines{"route 0.0.0.0/0 via 192.168.1.1 if=12 metric=25",
                                 "route 192.168.1.0/24 via 0.0.0.0 if=12 metric=281"}));
}

TEST(LanBypassNoGateway, NothingRunsWithoutAGateway) {
  varnel::sim::SimMachine machine;
  machine.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
  BypassState state;
  testing::internal::CaptureStderr();
  varnel::AddLanBypassRoutes(machine.os, state, {"192.168.1.0/24"});
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  // Without a default route, the only command run is ipconfig. Nothing reaches standard error and
  // the table stays empty.
  EXPECT_EQ(machine.commands.Commands(), Lines{"ipconfig"});
  EXPECT_TRUE(machine.network.Routes().empty());
}

}  // namespace
