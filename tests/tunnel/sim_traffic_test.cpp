// The simulated machine's traffic model keeps the contracts of Windows: the filter
// engine arbitrates as its filter-arbitration documentation describes (in a sublayer
// the heaviest matching filter decides; every sublayer is evaluated, heaviest first; a
// block overrides a soft permit and is final; a hard permit cannot be blocked by a
// lower sublayer), and each address family's routing table picks the longest prefix,
// then the lowest metric.
#include <gtest/gtest.h>

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/ipv6_text.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/sim_traffic.h"

namespace varnel::sim {
namespace {

// Sublayer keys. SetUp weights kHigh at 0x8000 and kLow at 0x100, so kHigh's filters are evaluated
// first.
const os::Guid kHigh{0x11111111, 0, 0, {1}};
const os::Guid kLow{0x22222222, 0, 0, {2}};

// The filter has no conditions, so it matches every connection on its layer until a test adds
// some.
os::FilterSpec Spec(const char* name, const os::Guid& sublayer, std::uint8_t weight, bool permit,
                    os::FilterLayer layer = os::FilterLayer::kConnectV4) {
  os::FilterSpec spec;
  spec.name = name;
  spec.layer = layer;
  spec.sublayer = sublayer;
  spec.weight = weight;
  spec.permit = permit;
  return spec;
}

// A TCP connection to port 443 from a fixed app and interface. The address is tried as IPv4 first
// and then as IPv6; text that parses as neither leaves a default IPv6 address.
SimFilterEngine::Connection Https(const char* address, os::FilterLayer layer = os::FilterLayer::kConnectV4) {
  SimFilterEngine::Connection connection;
  connection.layer = layer;
  connection.protocol = 6;
  connection.remote_port = 443;
  connection.local_luid = 5;
  connection.app = "C:\\Apps\\browser.exe";
  if (const std::optional<os::Ipv4> v4 = ParseIpv4(address)) {
    connection.remote_v4 = *v4;
  } else {
    connection.remote_v6 = ParseIpv6(address).value_or(Ipv6Address{});
  }
  return connection;
}

class FilterArbitration : public ::testing::Test {
 protected:
  // Every test starts from one open session holding both sublayers. A failure adding either ends
  // the test before any filter exists.
  void SetUp() override {
    std::uint32_t error = 0;
    session_ = machine_.filters.Open(false, &error);
    ASSERT_NE(session_, nullptr);
    ASSERT_EQ(session_->AddSublayer(kHigh, "high", 0x8000), 0u);
    ASSERT_EQ(session_->AddSublayer(kLow, "low", 0x100), 0u);
  }
  void Add(const os::FilterSpec& spec) {
    std::uint64_t id = 0;
    ASSERT_EQ(session_->AddFilter(spec, &id), 0u) << spec.name;
  }
  // Decisions come from the engine's Classify, not the session, and cover every filter added so
  // far.
  SimFilterEngine::Decision Decide(const SimFilterEngine::Connection& connection) {
    return machine_.filters.Classify(connection);
  }

  SimMachine machine_;
  std::unique_ptr<os::FilterSession> session_;
};

// Port 53 does not match the 443 connection, so no filter decides. The default is permit with an
// empty filter name.
TEST_F(FilterArbitration, NothingMatchingPermits) {
  os::FilterSpec dns = Spec("DNS only", kHigh, 8, false);
  dns.conditions.push_back({os::FilterField::kRemotePort, false, 53});
  Add(dns);
  const SimFilterEngine::Decision decision = Decide(Https("93.184.216.34"));
  EXPECT_TRUE(decision.permit);
  EXPECT_EQ(decision.filter, "");
}

// Weights 3, 9 and 5 go in out of order; the permit at 9 still decides.
TEST_F(FilterArbitration, WithinASublayerTheHeaviestMatchingFilterDecidesWhateverTheOrderAdded) {
  Add(Spec("light block", kHigh, 3, false));
  Add(Spec("heavy permit", kHigh, 9, true));
  Add(Spec("middle block", kHigh, 5, false));
  const SimFilterEngine::Decision decision = Decide(Https("93.184.216.34"));
  EXPECT_TRUE(decision.permit);
  EXPECT_EQ(decision.filter, "heavy permit");
}

// Weight ranks filters only within a sublayer. The lower sublayer's block at 1 overrides the upper
// permit at 15 because that permit is soft.
TEST_F(FilterArbitration, ABlockInALowerSublayerOverridesASoftPermit) {
  Add(Spec("soft permit", kHigh, 15, true));
  Add(Spec("lower block", kLow, 1, false));
  const SimFilterEngine::Decision decision = Decide(Https("93.184.216.34"));
  EXPECT_FALSE(decision.permit);
  EXPECT_EQ(decision.filter, "lower block");
}

// A hard permit stays final for lower sublayers, even against a heavier block there.
TEST_F(FilterArbitration, AHardPermitCannotBeBlockedByALowerSublayer) {
  os::FilterSpec hard = Spec("hard permit", kHigh, 1, true);
  hard.hard_permit = true;
  Add(hard);
  Add(Spec("lower block", kLow, 15, false));
  const SimFilterEngine::Decision decision = Decide(Https("93.184.216.34"));
  EXPECT_TRUE(decision.permit);
  EXPECT_EQ(decision.filter, "hard permit");
}

// The reverse order: the upper block ends evaluation, so the lower hard permit never counts.
TEST_F(FilterArbitration, ABlockIsFinalWhateverALowerSublayerPermits) {
  Add(Spec("upper block", kHigh, 1, false));
  os::FilterSpec hard = Spec("lower hard permit", kLow, 15, true);
  hard.hard_permit = true;
  Add(hard);
  const SimFilterEngine::Decision decision = Decide(Https("93.184.216.34"));
  EXPECT_FALSE(decision.permit);
  EXPECT_EQ(decision.filter, "upper block");
}

TEST_F(FilterArbitration, ConditionsOnOneFieldAreAlternativesAndEveryFieldMustMatch) {
  os::FilterSpec spec = Spec("two resolvers over TCP", kHigh, 8, false);
  spec.conditions.push_back({os::FilterField::kRemoteAddressV4, false, *ParseIpv4("8.8.8.8")});
  spec.conditions.push_back({os::FilterField::kRemoteAddressV4, false, *ParseIpv4("1.1.1.1")});
  spec.conditions.push_back({os::FilterField::kIpProtocol, false, 6});
  Add(spec);
  EXPECT_FALSE(Decide(Https("8.8.8.8")).permit);
  EXPECT_FALSE(Decide(Https("1.1.1.1")).permit);
  EXPECT_TRUE(Decide(Https("9.9.9.9")).permit);
  SimFilterEngine::Connection udp = Https("1.1.1.1");
  udp.protocol = 17;
  EXPECT_TRUE(Decide(udp).permit);
}

TEST_F(FilterArbitration, EachLayerHoldsItsOwnFilters) {
  Add(Spec("IPv6 connects", kHigh, 8, false, os::FilterLayer::kConnectV6));
  EXPECT_FALSE(Decide(Https("2001:db8::1", os::FilterLayer::kConnectV6)).permit);
  EXPECT_TRUE(Decide(Https("2001:db8::1", os::FilterLayer::kAcceptV6)).permit);
  EXPECT_TRUE(Decide(Https("93.184.216.34")).permit);
}

// AddFilter must refuse an IPv4 address on an IPv6 layer, an IPv6 condition on an IPv4 layer and
// an app-id condition with no value. None is stored, so traffic stays permitted.
TEST_F(FilterArbitration, AnAddressOfTheOtherFamilyIsRefused) {
  os::FilterSpec v4_on_v6 = Spec("v4 address on v6", kHigh, 8, false, os::FilterLayer::kConnectV6);
  v4_on_v6.conditions.push_back({os::FilterField::kRemoteAddressV4, false, 0x08080808u});
  os::FilterSpec v6_on_v4 = Spec("v6 prefix on v4", kHigh, 8, false, os::FilterLayer::kConnectV4);
  v6_on_v4.conditions.push_back({os::FilterField::kRemoteAddressV6});
  os::FilterSpec no_app = Spec("app id of nothing", kHigh, 8, false);
  no_app.conditions.push_back({os::FilterField::kAppId});
  for (const os::FilterSpec& spec : {v4_on_v6, v6_on_v4, no_app}) {
    std::uint64_t id = 0;
    EXPECT_NE(session_->AddFilter(spec, &id), 0u) << spec.name;
  }
  EXPECT_TRUE(Decide(Https("93.184.216.34")).permit);
}

// IPv6 routing: a machine with Ethernet (IPv6 router, default route) and Wi-Fi (its own
// /64 only), and a route of its own to 2001:db8:99::/48 through Wi-Fi.
class Ipv6Routing : public ::testing::Test {
 protected:
  // Ethernet (index and luid 7) holds the IPv6 default via fe80::1. Wi-Fi (9) has only its /64 and
  // an IPv6 metric of 50. The added /48 leaves through Wi-Fi at metric 0.
  void SetUp() override {
    SimAdapter ethernet;
    ethernet.name = "Ethernet";
    ethernet.index = 7;
    ethernet.luid = 7;
    ethernet.ipv6 = {"2001:db8:1::10/64"};
    ethernet.gateway6 = "fe80::1";
    ethernet.ipv6_default = true;
    machine_.network.AddAdapter(ethernet);
    SimAdapter wifi;
    wifi.name = "Wi-Fi";
    wifi.index = 9;
    wifi.luid = 9;
    wifi.ipv6 = {"2001:db8:2::10/64"};
    wifi.metric6 = 50;
    machine_.network.AddAdapter(wifi);
    machine_.network.AddRoute6(SimRoute6{"2001:db8:99::/48", "fe80::2", 9, 0});
  }
  // Reduces a lookup to the egress adapter's name, or "no route" when nothing matches.
  std::string Via(const char* address) {
    const SimEgress egress = machine_.network.RouteIpv6(address);
    return egress.found ? egress.adapter : "no route";
  }
  SimMachine machine_;
};

TEST_F(Ipv6Routing, TheLongestPrefixThenTheLowestMetricPicksTheAdapter) {
  EXPECT_EQ(Via("2606:4700::1"), "Ethernet");      // the default route
  EXPECT_EQ(Via("2001:db8:2::77"), "Wi-Fi");        // on-link beats the default
  EXPECT_EQ(Via("2001:db8:99::5"), "Wi-Fi");        // the machine's own /48
  EXPECT_EQ(Via("fe80::20"), "Ethernet");           // link-local on both: the lower metric
  // No test adds this loopback interface; the simulated network supplies it itself.
  EXPECT_EQ(Via("::1"), "Loopback Pseudo-Interface 1");
  EXPECT_TRUE(machine_.network.HasIpv6DefaultRoute());
}

// With Ethernet down, global traffic has no route and link-local falls to Wi-Fi. The traffic probe
// reports the missing route as a block caused by "no route".
TEST_F(Ipv6Routing, AnAdapterThatLostItsLinkRoutesNothing) {
  ASSERT_TRUE(machine_.network.SetAdapterUp("Ethernet", false));
  EXPECT_EQ(Via("2606:4700::1"), "no route");
  EXPECT_EQ(Via("fe80::20"), "Wi-Fi");
  EXPECT_FALSE(machine_.network.HasIpv6DefaultRoute());
  const TrafficVerdict verdict =
      ProbeTraffic(machine_.network, machine_.filters, TrafficProbe{"C:\\Apps\\browser.exe", false, "2606:4700::1", 443});
  EXPECT_EQ(verdict.verdict, "blocked");
  EXPECT_EQ(verdict.by, "no route");
}

}  // namespace
}  // namespace varnel::sim
