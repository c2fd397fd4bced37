// The DNS guard as filters on the simulated filter engine: what is in force while the
// tunnel is up, and nothing once it is removed.
#include "engine/tunnel/dns_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/ipv6_text.h"
#include "tests/sim/sim_machine.h"

namespace varnel {
namespace {

using Lines = std::vector<std::string>;

// Sorted, so comparisons do not depend on the order in which the guard added its objects.
Lines Wfp(sim::SimMachine& machine) {
  Lines lines = machine.filters.StateLines();
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The executable path Install allows to bypass the guard; kBrowser stands for every other
// application.
constexpr char kXray[] = "C:\\Program Files\\Varnel\\xray\\xray.exe";
constexpr char kBrowser[] = "C:\\Apps\\browser.exe";
// The tunnel's interface LUID; every block filter excludes it, so traffic on the tunnel is never
// blocked.
constexpr std::uint64_t kTunnelLuid = 777;
constexpr std::uint64_t kEthernetLuid = 5;

TEST(DnsGuard, BlocksPort53OffTheTunnelButForTheTwoResolversInTheHighestSublayer) {
  sim::SimMachine machine;
  DnsGuard guard;
  // Install takes the OS handle, the tunnel LUID and the one executable allowed to reach the two
  // public resolvers off the tunnel.
  ASSERT_TRUE(guard.Install(machine.os, kTunnelLuid, kXray));
  // Fragments shared by every expected filter line: the guard's own sublayer and, for the bypass
  // filters, the application match.
  const std::string in = " sublayer={C47D2B90-1E6A-4F30-9B52-3D8E71A0C6F5} ";
  const std::string app = std::string(" app=") + kXray;
  // Expected layout: port-53 blocks for both protocols in both families at weight 8; an all-IPv6
  // block at weight 2 on the connect and accept layers; local IPv6 permits at weight 4; Xray's
  // resolver permits at weight 15; and an any-port block at weight 8 for the two resolver
  // addresses.
  EXPECT_EQ(Wfp(machine),
            (Lines{
                "wfp filter \"Varnel DNS leak guard\" v4" + in + "weight=8 block proto=17 port=53 luid!=777",
                "wfp filter \"Varnel DNS leak guard\" v4" + in + "weight=8 block proto=6 port=53 luid!=777",
                "wfp filter \"Varnel DNS leak guard\" v6" + in + "weight=8 block proto=17 port=53 luid!=777",
                "wfp filter \"Varnel DNS leak guard\" v6" + in + "weight=8 block proto=6 port=53 luid!=777",
                "wfp filter \"Varnel IPv6 leak guard\" accept-v6" + in + "weight=2 block luid!=777",
                "wfp filter \"Varnel IPv6 leak guard\" v6" + in + "weight=2 block luid!=777",
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=17 port=53 remote=1.1.1.1" + app,
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=17 port=53 remote=8.8.8.8" + app,
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=6 port=53 remote=1.1.1.1" + app,
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=6 port=53 remote=8.8.8.8" + app,
                "wfp filter \"Varnel allow local IPv6\" accept-v6" + in +
                    "weight=4 permit luid!=777 remote=::1/128 remote=fe80::/10 remote=ff00::/8 remote=fc00::/7",
                "wfp filter \"Varnel allow local IPv6\" v6" + in +
                    "weight=4 permit luid!=777 remote=::1/128 remote=fe80::/10 remote=ff00::/8 remote=fc00::/7",
                "wfp filter \"Varnel resolver route guard\" v4" + in + "weight=8 block luid!=777 remote=8.8.8.8 remote=1.1.1.1",
                "wfp provider {C47D2B90-1E6A-4F31-9B52-3D8E71A0C6F5} \"Varnel\"",
                // Arbitrated before every other sublayer.
                "wfp sublayer {C47D2B90-1E6A-4F30-9B52-3D8E71A0C6F5} \"Varnel DNS Guard\" weight=65535",
            }));
  // Remove deletes every filter, the sublayer and the provider, leaving no state lines.
  guard.Remove();
  EXPECT_TRUE(Wfp(machine).empty());
}

// What the filter engine decides, with the guard in force, for connections on either
// side of the tunnel: the deciding filter by name, or none.
TEST(DnsGuard, DecidesEachConnectionAsTheFilterEngineArbitratesIt) {
  using Layer = os::FilterLayer;
  // One connection attempt and the verdict expected from the simulated engine, with the name of
  // the deciding filter or an empty name when none matches.
  struct Case {
    const char* what;
    const char* app;
    Layer layer;
    int protocol;
    const char* remote;
    int port;
    std::uint64_t luid;
    bool permit;
    const char* filter;
  };
  const Case cases[] = {
      {"Xray's lookup at 8.8.8.8", kXray, Layer::kConnectV4, 17, "8.8.8.8", 53, kEthernetLuid, true,
       "Varnel allow Xray DNS bypass"},
      {"Xray's lookup at 1.1.1.1 over TCP", kXray, Layer::kConnectV4, 6, "1.1.1.1", 53, kEthernetLuid, true,
       "Varnel allow Xray DNS bypass"},
      {"Xray named in another case", "c:\\PROGRAM FILES\\varnel\\xray\\XRAY.EXE", Layer::kConnectV4, 17, "8.8.8.8", 53,
       kEthernetLuid, true, "Varnel allow Xray DNS bypass"},
      {"a browser's lookup at 8.8.8.8", kBrowser, Layer::kConnectV4, 17, "8.8.8.8", 53, kEthernetLuid, false,
       "Varnel DNS leak guard"},
      {"a browser's DNS over HTTPS at 1.1.1.1", kBrowser, Layer::kConnectV4, 6, "1.1.1.1", 443, kEthernetLuid, false,
       "Varnel resolver route guard"},
      {"Xray to 1.1.1.1 other than DNS", kXray, Layer::kConnectV4, 6, "1.1.1.1", 443, kEthernetLuid, false,
       "Varnel resolver route guard"},
      {"a lookup at the LAN's resolver", kBrowser, Layer::kConnectV4, 17, "192.168.1.1", 53, kEthernetLuid, false,
       "Varnel DNS leak guard"},
      {"a lookup through the tunnel", kBrowser, Layer::kConnectV4, 17, "9.9.9.9", 53, kTunnelLuid, true, ""},
      {"1.1.1.1 through the tunnel", kBrowser, Layer::kConnectV4, 6, "1.1.1.1", 443, kTunnelLuid, true, ""},
      {"IPv4 to a LAN printer", kBrowser, Layer::kConnectV4, 6, "192.168.1.20", 631, kEthernetLuid, true, ""},
      {"IPv6 to a site", kBrowser, Layer::kConnectV6, 6, "2001:db8::1", 443, kEthernetLuid, false,
       "Varnel IPv6 leak guard"},
      {"IPv6 to a link-local printer", kBrowser, Layer::kConnectV6, 6, "fe80::20", 631, kEthernetLuid, true,
       "Varnel allow local IPv6"},
      {"IPv6 multicast discovery", kBrowser, Layer::kConnectV6, 17, "ff02::fb", 5353, kEthernetLuid, true,
       "Varnel allow local IPv6"},
      {"IPv6 loopback", kBrowser, Layer::kConnectV6, 6, "::1", 8080, 24ull << 48, true, "Varnel allow local IPv6"},
      {"a unique-local host", kBrowser, Layer::kConnectV6, 6, "fd12::7", 22, kEthernetLuid, true,
       "Varnel allow local IPv6"},
      {"a lookup at the router's unique-local resolver", kBrowser, Layer::kConnectV6, 17, "fd00::1", 53,
       kEthernetLuid, false, "Varnel DNS leak guard"},
      {"a connection accepted from an IPv6 site", kBrowser, Layer::kAcceptV6, 6, "2001:db8::9", 50000,
       kEthernetLuid, false, "Varnel IPv6 leak guard"},
      {"a connection accepted from the LAN over IPv6", kBrowser, Layer::kAcceptV6, 6, "fe80::9", 50000,
       kEthernetLuid, true, "Varnel allow local IPv6"},
  };
  sim::SimMachine machine;
  DnsGuard guard;
  ASSERT_TRUE(guard.Install(machine.os, kTunnelLuid, kXray));
  for (const Case& c : cases) {
    sim::SimFilterEngine::Connection connection;
    connection.layer = c.layer;
    connection.protocol = static_cast<std::uint8_t>(c.protocol);
    connection.remote_port = static_cast<std::uint16_t>(c.port);
    // The remote is tried as IPv4 first; any text that does not parse must be valid IPv6, and a
    // failed assertion names the text.
    if (const std::optional<os::Ipv4> v4 = ParseIpv4(c.remote)) {
      connection.remote_v4 = *v4;
    } else {
      const std::optional<sim::Ipv6Address> v6 = sim::ParseIpv6(c.remote);
      ASSERT_TRUE(v6.has_value()) << c.remote;
      connection.remote_v6 = *v6;
    }
    connection.local_luid = c.luid;
    connection.app = c.app;
    // Classify reports the permit or block verdict and the name of the filter that decided it.
    const sim::SimFilterEngine::Decision decision = machine.filters.Classify(connection);
    // Each failure message carries the case description, so a mismatch names the failing
    // connection.
    EXPECT_EQ(decision.permit, c.permit) << c.what;
    EXPECT_EQ(decision.filter, c.filter) << c.what;
  }
  // Remove keeps the simulated engine from holding filters past the test.
  guard.Remove();
}

}  // namespace
}  // namespace varnel
