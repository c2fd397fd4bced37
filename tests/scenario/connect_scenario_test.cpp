// Whole tunnel sessions on the home machine: what a connect changes, what a stop gives
// back, and how the connect refuses what it cannot do safely.
#include <gtest/gtest.h>

#include <algorithm>

#include "engine/tunnel/child_launch.h"
#include "tests/scenario/scenario_fixture.h"

namespace varnel::sim {
namespace {

using nlohmann::json;
using testing::Contains;
using testing::HomeConfig;
using testing::HomeScenario;

// Commands that begin with head; rfind(head, 0) == 0 is a starts-with test.
std::vector<std::string> CommandsStartingWith(const ScenarioReport& report, const std::string& head) {
  std::vector<std::string> out;
  for (const std::string& c : report.commands) {
    if (c.rfind(head, 0) == 0) out.push_back(c);
  }
  return out;
}

bool LogHas(const ScenarioReport& report, const std::string& line) { return Contains(report.log, line); }

// The session's xray.exe, as its launch names it.
std::string XrayPath(const ScenarioReport& report) {
  // Takes the first launch that starts with a quote and contains xray.exe". substr(1, end+8-1)
  // keeps the text up to the final 'e' of xray.exe. For example, in "\"C:\\a\\xray.exe\" run", end
  // is 6 and the result is the 13 characters from index 1, C:\a\xray.exe.
  for (const std::string& launch : report.launches) {
    const size_t end = launch.find("xray.exe\"");
    if (launch.rfind('"', 0) == 0 && end != std::string::npos) return launch.substr(1, end + 8 - 1);
  }
  // Empty when no launch matches, which would make the expected firewall rule read program="".
  return std::string();
}

// The end checks every session shares: exactly one exit callback, no children left, no difference
// from the machine before, and no command the simulation did not recognise.
void ExpectEndedCleanly(const ScenarioReport& report) {
  EXPECT_EQ(report.exit_callbacks, 1);
  EXPECT_TRUE(report.children_left.empty()) << ::testing::PrintToString(report.children_left);
  EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
  EXPECT_TRUE(report.unknown_commands.empty()) << ::testing::PrintToString(report.unknown_commands);
}

// A session stopped 300 ms after connect. The connect's commands must match the list exactly and
// in order. Of the stop's commands, the firewall rule's removal must be present, and the DNS
// commands and flushes are compared in order.
TEST(ConnectScenario, ACleanSessionIssuesTheseCommandsAndGivesTheMachineBack) {
  json scenario = HomeScenario();
  scenario["stop_after_connect_ms"] = 300;
  const ScenarioReport report = RunScenario(scenario);

  EXPECT_TRUE(report.connected);
  ExpectEndedCleanly(report);
  // The adapter tun2socks created (index 14; the holder's own is 13) goes by its index
  // once found: only the interface context's enable needs its name.
  const std::vector<std::string> expected = {
      "netsh interface set interface name=\"Varnel\" admin=ENABLED",
      "netsh interface ip set address name=14 source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none",
      "route DELETE 203.0.113.10",
      "route ADD 203.0.113.10 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 203.0.113.11",
      "route ADD 203.0.113.11 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 8.8.8.8",
      "route DELETE 1.1.1.1",
      "route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route ADD 1.1.1.1 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 198.51.100.4",
      "route ADD 198.51.100.4 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 10.20.30.40",
      "route ADD 10.20.30.40 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 10.20.30.41",
      "route ADD 10.20.30.41 MASK 255.255.255.255 192.168.1.1 METRIC 1",
      "route DELETE 10.0.0.0",
      "route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1",
      "netsh advfirewall firewall delete rule name=\"Varnel Proxy Sharing\"",
      "netsh advfirewall firewall add rule name=\"Varnel Proxy Sharing\" dir=in action=allow program=\"" +
          XrayPath(report) + "\" protocol=TCP localport=10808 profile=private,domain remoteip=LocalSubnet",
      "netsh interface ipv4 set interface interface=14 metric=1",
      "netsh interface ip add route 0.0.0.0/0 14 10.0.85.1 metric=1",
      // DNS protection: the physical adapters that are up, then the tunnel's own resolvers.
      "ipconfig /flushdns",
      "netsh interface ipv4 delete dns name=\"Wi-Fi\" all",
      "netsh interface ipv6 delete dns name=\"Wi-Fi\" all",
      "netsh interface ipv4 set dns name=\"Wi-Fi\" static 127.0.0.1 primary validate=no",
      "netsh interface ipv4 delete dns name=\"Ethernet 2\" all",
      "netsh interface ipv6 delete dns name=\"Ethernet 2\" all",
      "netsh interface ipv4 set dns name=\"Ethernet 2\" static 127.0.0.1 primary validate=no",
      "netsh interface ipv4 set dns name=14 static 9.9.9.9 primary validate=no",
      "netsh interface ipv4 add dns name=14 149.112.112.112 index=2 validate=no",
      "netsh interface ipv6 delete dns name=14 all",
      "ipconfig /flushdns",
  };
  // Strictly greater: the stop must have issued commands after the connect's.
  ASSERT_GT(report.commands.size(), expected.size());
  // Compares only the prefix of the connect's length; the stop's commands follow it.
  EXPECT_EQ(std::vector<std::string>(report.commands.begin(), report.commands.begin() + expected.size()), expected);
  // The stop: the sharing rule, and the resolvers back as they were (hand-set lists as
  // hand-set lists, IPv6 included), on the restore's own thread.
  const std::vector<std::string> rest(report.commands.begin() + expected.size(), report.commands.end());
  EXPECT_TRUE(Contains(rest, "netsh advfirewall firewall delete rule name=\"Varnel Proxy Sharing\""));
  std::vector<std::string> restore;
  // Keeps only commands that change resolvers, plus flushes, in the order issued.
  for (const std::string& c : rest) {
    if (c.find(" dns name=") != std::string::npos || c == "ipconfig /flushdns") restore.push_back(c);
  }
  const std::vector<std::string> expected_restore = {
      "netsh interface ipv4 set dns name=\"Wi-Fi\" static 1.1.1.1 primary validate=no",
      "netsh interface ipv4 add dns name=\"Wi-Fi\" 1.0.0.1 index=2 validate=no",
      "netsh interface ipv6 set dns name=\"Wi-Fi\" static 2606:4700:4700::1111 primary validate=no",
      "netsh interface ipv4 set dns name=\"Ethernet 2\" static 172.16.0.1 primary validate=no",
      "netsh interface ipv6 set dns name=\"Ethernet 2\" dhcp",
      "ipconfig /flushdns",
  };
  // Each adapter gets its saved servers back: Wi-Fi its two v4 and one v6 static, Ethernet 2 its
  // static v4 with v6 back to DHCP, followed by one flush.
  EXPECT_EQ(restore, expected_restore);
  // launches[0] is the validation run ("run -test") and launches[2] is tun2socks on the SOCKS
  // port; launches[1] is not examined here.
  ASSERT_GE(report.launches.size(), 3u);
  EXPECT_NE(report.launches[0].find("xray.exe\" run -test -config \""), std::string::npos);
  EXPECT_NE(report.launches[2].find("tun2socks.exe\" -device tun://Varnel -proxy socks5://127.0.0.1:10808 -loglevel warning"),
            std::string::npos);
  // Log lines that each step must print, from gateway detection and bypass routes through DNS
  // protection and the adapter holder to the guard's removal at stop.
  for (const char* line : {"Physical gateway: 192.168.1.1", "bypass: vpn.example.net -> 203.0.113.11",
                           "bypass: no host route possible for 'geosite:cn'",
                           "bypass: LAN route 192.168.1.0 MASK 255.255.255.0 already present; left as it is",
                           "proxy-share: port 10809 is not an Xray inbound; not opened", "proxy-share: opening firewall for ports 10808",
                           "Varnel tunnel ready (default route verified)", "diag: server_bypass_ip=203.0.113.10",
                           "dns-leak: raised metric on Wi-Fi", "dns-leak: neutralized DNS on Wi-Fi (2 v4 server(s) saved)",
                           "dns-leak: neutralized DNS on Ethernet 2 (1 v4 server(s) saved)",
                           "dns-guard: SMHNR / parallel DNS disabled for tunnel session",
                           "dns-leak: Varnel OS DNS set to 9.9.9.9 / 149.112.112.112", "dns-guard: SMHNR policy restored",
                           "dns-leak: async restored DNS on Wi-Fi", "dns-leak: async restored DNS on Ethernet 2",
                           "WintunHolder: removed orphan adapter SWD\\Wintun\\{11111111-2222-3333-4444-555555555555}",
                           "WintunHolder: removed orphan adapter SWD\\WINTUN\\{66666666-0000-0000-0000-000000000000}",
                           "WintunHolder: purged 2 orphan Wintun adapter(s)", "WintunHolder: persistent Varnel adapter ready",
                           "WintunHolder: renamed network profile to Varnel Network",
                           "WintunHolder: registry ProfileName set to Varnel Network",
                           "dns-guard: blocking DNS on non-Varnel interfaces (13 filters)", "dns-guard: removed"}) {
    EXPECT_TRUE(LogHas(report, line)) << line;
  }
  // The guard as the filter engine holds it: port 53, the two resolvers' addresses and
  // IPv6 blocked everywhere but on the tunnel (LUID 71000014, the adapter tun2socks
  // made); outweighed in its sublayer by the session's Xray asking those two resolvers,
  // and by IPv6 that stays on the machine or the LAN.
  const std::string sublayer = "sublayer={C47D2B90-1E6A-4F30-9B52-3D8E71A0C6F5} ";
  // The validation launch's first quoted token is the session's xray.exe path, which the permit
  // filters must name.
  const std::string& validation = report.launches[0];
  // Builds " app=<path>": find('"', 1) finds the closing quote after the opening one at index 0.
  const std::string xray = " app=" + validation.substr(1, validation.find('"', 1) - 1);
  const std::string local6 = "remote=::1/128 remote=fe80::/10 remote=ff00::/8 remote=fc00::/7";
  const std::vector<std::string> expected_filters = {
      "wfp filter \"Varnel DNS leak guard\" v4 " + sublayer + "weight=8 block proto=17 port=53 luid!=71000014",
      "wfp filter \"Varnel DNS leak guard\" v4 " + sublayer + "weight=8 block proto=6 port=53 luid!=71000014",
      "wfp filter \"Varnel DNS leak guard\" v6 " + sublayer + "weight=8 block proto=17 port=53 luid!=71000014",
      "wfp filter \"Varnel DNS leak guard\" v6 " + sublayer + "weight=8 block proto=6 port=53 luid!=71000014",
      "wfp filter \"Varnel IPv6 leak guard\" accept-v6 " + sublayer + "weight=2 block luid!=71000014",
      "wfp filter \"Varnel IPv6 leak guard\" v6 " + sublayer + "weight=2 block luid!=71000014",
      "wfp filter \"Varnel allow Xray DNS bypass\" v4 " + sublayer + "weight=15 permit proto=17 port=53 remote=1.1.1.1" + xray,
      "wfp filter \"Varnel allow Xray DNS bypass\" v4 " + sublayer + "weight=15 permit proto=17 port=53 remote=8.8.8.8" + xray,
      "wfp filter \"Varnel allow Xray DNS bypass\" v4 " + sublayer + "weight=15 permit proto=6 port=53 remote=1.1.1.1" + xray,
      "wfp filter \"Varnel allow Xray DNS bypass\" v4 " + sublayer + "weight=15 permit proto=6 port=53 remote=8.8.8.8" + xray,
      "wfp filter \"Varnel allow local IPv6\" accept-v6 " + sublayer + "weight=4 permit luid!=71000014 " + local6,
      "wfp filter \"Varnel allow local IPv6\" v6 " + sublayer + "weight=4 permit luid!=71000014 " + local6,
      "wfp filter \"Varnel resolver route guard\" v4 " + sublayer +
          "weight=8 block luid!=71000014 remote=8.8.8.8 remote=1.1.1.1",
      "wfp provider {C47D2B90-1E6A-4F31-9B52-3D8E71A0C6F5} \"Varnel\"",
      "wfp sublayer {C47D2B90-1E6A-4F30-9B52-3D8E71A0C6F5} \"Varnel DNS Guard\" weight=65535",
  };
  EXPECT_EQ(report.connected_filters, expected_filters);
  // The stop removed every filter it had added.
  EXPECT_EQ(report.machine_after["filters"], json::array());
  // tun2socks's adapter went with tun2socks, its default route and address with it.
  EXPECT_FALSE(LogHas(report, "fast-disconnect: dropped 1 Varnel default route(s)"));
  // The stop is quiet about the children it ends itself.
  EXPECT_FALSE(LogHas(report, "Xray process exited unexpectedly"));
  EXPECT_FALSE(LogHas(report, "Tun2Socks process exited unexpectedly"));
  // What stays: the adapter with its settings, and the LAN route through the gateway.
  bool lan_route_kept = false;
  for (const json& route : report.machine_after["routes"]) {
    lan_route_kept = lan_route_kept || (route["dest"] == "10.0.0.0" && route["mask"] == "255.0.0.0");
  }
  EXPECT_TRUE(lan_route_kept);
  // This system's own adapter, another product's and another program's stay.
  std::vector<std::string> devices;
  for (const json& device : report.machine_after["devices"]) devices.push_back(device["friendly_name"]);
  // Exactly these four devices remain, in this order.
  EXPECT_EQ(devices, (std::vector<std::string>{"Varnel 3", "Other VPN", "Varnel 5", "Intel(R) Wi-Fi"}));
  EXPECT_TRUE(report.machine_after["filters"].empty());
}

// Either child dying 300 ms after connect ends the session through the single exit callback and
// logs its own line exactly once.
TEST(ConnectScenario, AChildThatDiesWhileConnectedEndsTheSessionOnceWithItsOwnLine) {
  for (const char* child : {"xray", "tun2socks"}) {
    json scenario = HomeScenario();
    scenario["faults"].push_back({{"child", child}, {"exits_after_connect_ms", 300}});
    const ScenarioReport report = RunScenario(scenario);
    EXPECT_TRUE(report.connected) << child;
    ExpectEndedCleanly(report);
    const std::string line = std::string(child) == "xray" ? "Xray process exited unexpectedly"
                                                         : "Tun2Socks process exited unexpectedly";
    // Counted, not just found: a second line would mean the exit was handled twice.
    EXPECT_EQ(std::count(report.log.begin(), report.log.end(), line), 1) << child;
    EXPECT_FALSE(report.active);
    EXPECT_FALSE(report.connected_flag);
  }
}

// One refused connect: a JSON patch for the home machine, the server for the config, extra faults,
// log lines that must appear, and command prefixes that must never be issued.
struct RefusedCase {
  const char* name;
  json machine_change;  // merged into the home machine
  std::string server;
  json faults;
  std::vector<std::string> log_lines;
  std::vector<std::string> commands_never;
};

// Prints only the case's name in gtest messages instead of every field.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class RefusedConnect : public ::testing::TestWithParam<RefusedCase> {};

// Each of these must end before the tunnel's default route exists, with nothing left.
TEST_P(RefusedConnect, EndsBeforeTheDefaultRouteAndLeavesNothing) {
  const RefusedCase& c = GetParam();
  json scenario = HomeScenario();
  // merge_patch replaces each named key whole (a "routes" array replaces the home one entirely)
  // and leaves the rest of the home machine.
  scenario["machine"].merge_patch(c.machine_change);
  scenario["config"] = HomeConfig(c.server);
  for (const json& fault : c.faults) scenario["faults"].push_back(fault);
  const ScenarioReport report = RunScenario(scenario);

  EXPECT_FALSE(report.connected);
  ExpectEndedCleanly(report);
  // Whatever the case, no default route was added through netsh.
  EXPECT_TRUE(CommandsStartingWith(report, "netsh interface ip add route").empty());
  for (const std::string& line : c.log_lines) EXPECT_TRUE(LogHas(report, line)) << line;
  for (const std::string& head : c.commands_never) {
    EXPECT_TRUE(CommandsStartingWith(report, head).empty()) << head;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tunnel, RefusedConnect,
    ::testing::Values(
        RefusedCase{"NoPhysicalGateway",
                    json::parse(R"({"routes": [
                      {"dest": "192.168.1.0", "mask": "255.255.255.0", "nexthop": "192.168.1.23", "if": 12}]})"),
                    "vpn.example.net", json::array(),
                    {"ERROR: could not detect physical gateway (bypass routes skipped)",
                     "ERROR: server bypass incomplete — aborting connect", "diag: physical_gateway=(empty)"},
                    {"route ADD"}},
        RefusedCase{"ServerNameDoesNotResolve", json::object(), "gone.example.net", json::array(),
                    {"ERROR: could not resolve VPN server address: gone.example.net",
                     "ERROR: server bypass incomplete — aborting connect"},
                    {"route"}},
        RefusedCase{"ServerResolvesToThisNetwork", json::parse(R"({"names": {"evil.example.net": ["0.0.0.0"]}})"),
                    "evil.example.net", json::array(),
                    {"ERROR: refusing VPN server address 0.0.0.0 (this-network range 0.0.0.0/8)",
                     "ERROR: server bypass incomplete — aborting connect"},
                    {"route DELETE 0.0.0.0", "route"}},
        RefusedCase{"ServerInTheTunnelSubnet", json::object(), "10.0.85.7", json::array(),
                    {"ERROR: refusing VPN server address 10.0.85.7 (tunnel subnet 10.0.85.0/24)"}, {"route"}},
        RefusedCase{"ServerRouteNeverLands", json::object(), "vpn.example.net",
                    json::array({{{"command", "route ADD 203.0.113.11"}, {"result", "fail"}}}),
                    {"ERROR: no bypass route to server address 203.0.113.11 in the routing table",
                     "ERROR: server bypass incomplete — aborting connect"},
                    {}},
        // The machine's own host route to the server goes out the other uplink, and
        // stays: the server would be reached past the gateway the connect checked.
        RefusedCase{"ServerRoutedOnlyThroughAnotherNextHop",
                    json::parse(R"({"routes": [
                      {"dest": "0.0.0.0", "mask": "0.0.0.0", "nexthop": "192.168.1.1", "if": 12, "metric": 35},
                      {"dest": "0.0.0.0", "mask": "0.0.0.0", "nexthop": "172.16.0.1", "if": 7, "metric": 75},
                      {"dest": "192.168.1.0", "mask": "255.255.255.0", "nexthop": "192.168.1.23", "if": 12, "metric": 291},
                      {"dest": "203.0.113.11", "mask": "255.255.255.255", "nexthop": "172.16.0.1", "if": 7, "metric": 60}]})"),
                    "vpn.example.net",
                    json::array({{{"command", "route DELETE 203.0.113.11"}, {"result", "fail"}},
                                 {{"command", "route ADD 203.0.113.11"}, {"result", "fail"}}}),
                    {"ERROR: no bypass route to server address 203.0.113.11 in the routing table",
                     "ERROR: server bypass incomplete — aborting connect"},
                    {}},
        RefusedCase{"AdapterNeverAppears", json::object(), "vpn.example.net",
                    json::array({{{"adapter", "never"}}}), {"Varnel adapter did not appear within 20s"},
                    {"netsh interface", "route"}},
        RefusedCase{"ValidationRefusesTheConfiguration", json::object(), "vpn.example.net",
                    json::array({{{"child", "validation"}, {"result", "refuse"}}}),
                    {"Injected Xray config failed validation"}, {"netsh interface", "route"}}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A validation run that never ends must be ended by its own limit. It logs exit 1 and fails the
// connect like a refusal, with no stop request involved.
TEST(ConnectScenario, AValidationThatNeverEndsIsEndedAtItsLimitAndTheConnectFailsAsForARefusal) {
  json scenario = HomeScenario();
  scenario["faults"].push_back({{"child", "validation"}, {"result", "hang"}});
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_FALSE(report.connected);
  ExpectEndedCleanly(report);
  EXPECT_TRUE(LogHas(report, "Xray config validation failed (exit 1)"));
  EXPECT_TRUE(LogHas(report, "Injected Xray config failed validation"));
  // Ended by its own limit, long before the run's end would have ended it.
  ASSERT_TRUE(report.exit_callback_at_ms.has_value());
  // exit_callback_at_ms is the simulated time of the exit callback: at or after the limit, and
  // well before 60 s.
  EXPECT_GE(*report.exit_callback_at_ms, varnel::kValidationLimitMs);
  EXPECT_LT(*report.exit_callback_at_ms, 60000u);
  // No stop was requested, so the limit alone ended the validation.
  EXPECT_FALSE(report.stop_requested_at_ms.has_value());
}

// Wi-Fi is renamed to Wireless 100 ms into the session. Its resolvers must be restored under the
// new name, by the stop or, after a crash, from the journal.
TEST(ConnectScenario, AnAdapterRenamedDuringTheSessionGetsItsSettingsBackUnderItsNewName) {
  for (const bool crash : {false, true}) {
    SCOPED_TRACE(crash ? "given back from the journal after a crash" : "given back by the stop");
    json scenario = HomeScenario();
    scenario["faults"].push_back({{"rename_adapter", "Wi-Fi"}, {"to", "Wireless"}, {"after_connect_ms", 100}});
    // The key chosen makes the session end at 300 ms by a crash or by a stop.
    scenario[crash ? "crash_after_connect_ms" : "stop_after_connect_ms"] = 300;
    const ScenarioReport report = RunScenario(scenario);
    ASSERT_TRUE(report.connected);
    // The residue compares with the machine before, renamed: nothing else may differ.
    EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
    EXPECT_TRUE(report.children_left.empty());
    // The two restore paths log under different prefixes, journal ("undo-journal:") or stop
    // ("dns-leak: async").
    const std::string restored = crash ? "undo-journal: restored DNS on Wireless" : "dns-leak: async restored DNS on Wireless";
    EXPECT_TRUE(LogHas(report, restored)) << restored;
  }
}

TEST(ConnectScenario, AUsersRouteTheConnectDisplacedComesBackAsItWasPersistentIfItWas) {
  for (const bool persistent : {false, true}) {
    for (const bool crash : {false, true}) {
      SCOPED_TRACE(std::string(persistent ? "route -p" : "active only") + (crash ? ", after a crash" : ", by the stop"));
      json scenario = HomeScenario();
      scenario["machine"]["routes"].push_back({{"dest", "8.8.8.8"}, {"mask", "255.255.255.255"},
                                               {"nexthop", "192.168.1.1"}, {"if", 12}, {"metric", 30},
                                               {"persistent", persistent}});
      scenario[crash ? "crash_after_connect_ms" : "stop_after_connect_ms"] = 300;
      const ScenarioReport report = RunScenario(scenario);
      ASSERT_TRUE(report.connected);
      // The residue compares with the machine before, so an empty one shows the route returned
      // with the same next hop, metric and persistence.
      EXPECT_TRUE(Contains(report.commands, "route DELETE 8.8.8.8"));
      EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
    }
  }
}

TEST(ConnectScenario, TheTunnelAdapterRenamedDuringTheConnectStillGetsItsAddressRoutesAndResolvers) {
  json scenario = HomeScenario();
  // tun2socks's adapter is up at 1250 ms and found at the 1400 ms poll; renamed before
  // its address goes on.
  scenario["faults"].push_back({{"rename_adapter", "Varnel"}, {"to", "My tunnel"}, {"at_ms", 1500}});
  scenario["stop_after_connect_ms"] = 300;
  const ScenarioReport report = RunScenario(scenario);
  ASSERT_TRUE(report.connected);
  ExpectEndedCleanly(report);
  EXPECT_TRUE(LogHas(report, "dns-leak: Varnel OS DNS set to 9.9.9.9 / 149.112.112.112"));
  EXPECT_TRUE(LogHas(report, "dns-guard: blocking DNS on non-Varnel interfaces (13 filters)"));
  // The renamed tunnel adapter must not be treated as a physical adapter and have its resolvers
  // neutralised.
  EXPECT_FALSE(LogHas(report, "dns-leak: neutralized DNS on My tunnel (0 v4 server(s) saved)"));
}

// A crash 300 ms after connect, then a reboot; the next start repairs from the journal. The cases
// add Wi-Fi coming back at index 21 and a displaced persistent route.
TEST(ConnectScenario, ACrashThenARebootIsRepairedByTheNextStartAsIfNoSessionHadRun) {
  const struct {
    const char* what;
    bool renumbered;
    bool persistent_route;
  } cases[] = {
      {"same indexes", false, false},
      {"Wi-Fi renumbered", true, false},
      {"Wi-Fi renumbered, a route -p route displaced", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json scenario = HomeScenario();
    if (c.persistent_route) {
      scenario["machine"]["routes"].push_back({{"dest", "8.8.8.8"}, {"mask", "255.255.255.255"},
                                               {"nexthop", "192.168.1.1"}, {"if", 12}, {"metric", 30},
                                               {"persistent", true}});
    }
    scenario["crash_after_connect_ms"] = 300;
    scenario["reboot"] = true;
    // After the reboot Wi-Fi has index 21, so an index saved before the reboot no longer names it.
    if (c.renumbered) scenario["reboot_indexes"] = {{"Wi-Fi", 21}};
    const ScenarioReport report = RunScenario(scenario);
    ASSERT_TRUE(report.connected);
    EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
    EXPECT_TRUE(report.children_left.empty());
    // DNS is restored under Wi-Fi's name even when its index changed.
    EXPECT_TRUE(LogHas(report, "undo-journal: restored DNS on Wi-Fi"));
  }
}

// Wi-Fi goes down 100 ms into the session and returns at 200 ms; the stop at 400 ms must still
// leave the machine as before.
TEST(ConnectScenario, ALinkThatDropsAndReturnsDuringTheSessionLeavesNothingBehind) {
  json scenario = HomeScenario();
  scenario["faults"].push_back({{"adapter_down", "Wi-Fi"}, {"after_connect_ms", 100}, {"up_after_connect_ms", 200}});
  scenario["stop_after_connect_ms"] = 400;
  const ScenarioReport report = RunScenario(scenario);
  ASSERT_TRUE(report.connected);
  ExpectEndedCleanly(report);
}

// The tunnel's default route keeps losing and GetBestRoute fails. The connect sets the metric and
// adds the route, retries both once, then aborts before connecting.
TEST(ConnectScenario, ALosingDefaultRouteIsRetriedExactlyOnceThenTheConnectEnds) {
  json scenario = HomeScenario();
  scenario["faults"].push_back({{"default_route", "loses"}});
  scenario["faults"].push_back({{"best_route", "fails"}});
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_FALSE(report.connected);
  ExpectEndedCleanly(report);
  // Exactly two of each: the first attempt and one retry.
  EXPECT_EQ(CommandsStartingWith(report, "netsh interface ipv4 set interface interface=14 metric=1").size(), 2u);
  EXPECT_EQ(CommandsStartingWith(report, "netsh interface ip add route 0.0.0.0/0 14 10.0.85.1").size(), 2u);
  EXPECT_TRUE(LogHas(report, "WARNING: default route missing/losing after first netsh add — retrying"));
  EXPECT_TRUE(LogHas(report, "ERROR: IPv4 default via Varnel not winning — aborting connect"));
  // err=1168 comes from the best_route fault; the line says it does not by itself decide the
  // outcome.
  EXPECT_TRUE(LogHas(report, "diag: GetBestRoute(1.0.0.1) failed err=1168 (ignored if table metric wins)"));
}

// A server given as an address needs no lookup and still gets its host route through the physical
// gateway.
TEST(ConnectScenario, AServerGivenAsAnAddressNeedsNoLookupAndIsRoutedPastTheTunnel) {
  json scenario = HomeScenario();
  scenario["config"] = HomeConfig("198.18.7.7");
  scenario["machine"]["names"] = json::object();  // nothing resolves
  scenario["stop_after_connect_ms"] = 100;
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_TRUE(report.connected);
  ExpectEndedCleanly(report);
  EXPECT_TRUE(Contains(report.commands, "route ADD 198.18.7.7 MASK 255.255.255.255 192.168.1.1 METRIC 1"));
}

// Any user may create these names before the service's first start: the service's
// connect neither fails on them (its configuration folder is its own) nor writes into
// them (the journal's folder is moved aside and made afresh).
TEST(ConnectScenario, FoldersAUserMadeFirstNeitherStopNorReceiveTheSession) {
  json scenario = HomeScenario();
  // Three folders made beforehand: two under temp and the state folder under Varnel in program
  // data.
  scenario["user_folders"] = {"{temp}\\strellan_vpn", "{temp}\\strellan", "{program_data}\\Varnel\\state"};
  scenario["stop_after_connect_ms"] = 100;
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_TRUE(report.connected);
  ExpectEndedCleanly(report);
  bool moved = false;
  // The journal must report its folder as moved aside and not read.
  for (const std::string& line : report.log) {
    moved = moved || (line.rfind("undo-journal: ", 0) == 0 &&
                      line.find("state was not the system's; moved aside, not read") != std::string::npos);
  }
  EXPECT_TRUE(moved);
  // Every Xray launched with a config must read it from a path containing "Varnel", not from a
  // user's temp folder.
  for (const std::string& launch : report.launches) {
    if (launch.find(" -config \"") != std::string::npos) {
      EXPECT_NE(launch.find("Varnel"), std::string::npos) << launch;  // the service's own folder
    }
  }
}

// Any user's configuration reaches the Xray the service runs. A Unix-socket inbound is a
// file Xray creates wherever "listen" says: it must not be created with the system's
// rights. The pinned logs are tried as well.
TEST(ConnectScenario, XrayCannotCreateTheFilesAConfigurationNames) {
  // A Unix-socket inbound, whether keyed "listen" or "Listen", must refuse the connect. An
  // access-log path lets the connect proceed, but Xray must create no file in any case.
  const struct {
    const char* what;
    const char* from;
    const char* to;
    bool connects;
  } cases[] = {
      {"a socket in System32", R"("listen": "127.0.0.1", "port": 10808})",
       R"("listen": "127.0.0.1", "port": 10808}, {"tag": "u", "protocol": "socks", "listen": "/Windows/System32/evil.sock"})",
       false},
      // Xray's decoder takes a member that differs only in case.
      {"a socket named by \"Listen\"", R"("listen": "127.0.0.1", "port": 10808})",
       R"("listen": "127.0.0.1", "port": 10808}, {"tag": "u", "protocol": "socks", "Listen": "C:\\Windows\\x.sock"})",
       false},
      {"a log in the startup folder", R"("inbounds")",
       R"("log": {"access": "C:\ProgramData\Microsoft\Windows\Start Menu\Programs\StartUp\a.bat"}, "inbounds")",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json scenario = HomeScenario();
    std::string config = HomeConfig();
    // Replaces the first occurrence of `from` in the home config with `to`.
    config.replace(config.find(c.from), std::string(c.from).size(), c.to);
    scenario["config"] = config;
    scenario["stop_after_connect_ms"] = 100;
    const ScenarioReport report = RunScenario(scenario);
    // xray_wrote lists files the simulated Xray created; it must be empty in every case.
    EXPECT_TRUE(report.xray_wrote.empty()) << ::testing::PrintToString(report.xray_wrote);
    EXPECT_EQ(report.connected, c.connects);
    ExpectEndedCleanly(report);
  }
}

// One adapter's resolvers cannot be put back: the others still are, and what is missing
// stays in the journal for the next start.
TEST(ConnectScenario, ARestoreThatFailsOnOneAdapterStillRestoresTheOthers) {
  // The first Wi-Fi restore command fails on both its first and second issue, so Wi-Fi cannot be
  // restored. Ethernet 2 must still be restored, and only Wi-Fi's difference and the journal file
  // may remain.
  json scenario = HomeScenario();
  const char* first = "netsh interface ipv4 set dns name=\"Wi-Fi\" static 1.1.1.1 primary validate=no";
  for (int nth : {1, 2}) scenario["faults"].push_back({{"command", first}, {"nth", nth}, {"result", "fail"}});
  scenario["stop_after_connect_ms"] = 300;
  const ScenarioReport report = RunScenario(scenario);
  ASSERT_TRUE(report.connected);
  EXPECT_TRUE(LogHas(report, "dns-leak: restore on Wi-Fi incomplete; kept for the next start"));
  std::vector<std::string> left;
  for (const std::string& line : report.residue) {
    // Any residue naming Ethernet 2 fails the test.
    if (line.find("\"Ethernet 2\"") != std::string::npos) ADD_FAILURE() << line;
    if (line.find("\"Wi-Fi\" dns=") != std::string::npos || line.find("network-undo.txt") != std::string::npos) {
      left.push_back(line);
    }
  }
  EXPECT_EQ(left, (std::vector<std::string>{"- adapter \"Wi-Fi\" dns=1.1.1.1,1.0.0.1 static",
                                            "+ adapter \"Wi-Fi\" dns=127.0.0.1,1.0.0.1 static",
                                            "+ file Varnel/state/network-undo.txt"}));
}

TEST(ConnectScenario, UnsafeLanEntriesNeverReachTheRouteTool) {
  json scenario = HomeScenario();
  std::string config = HomeConfig();
  const std::string safe = R"("bypassSubnets": ["192.168.1.0/24", "10.0.0.0/8"])";
  config.replace(config.find(safe), safe.size(),
                 R"("bypassSubnets": ["0.0.0.0/0", "172.20.0.0/0", "127.0.0.0/8", "10.0.85.0/24", "172.20.0.0/16",)"
                 R"( "128.0.0.0/1", "1.0.0.0/8"])");
  scenario["config"] = config;
  scenario["lan_routes"] = {"172.20.0.0/16"};
  scenario["stop_after_connect_ms"] = 100;
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_TRUE(report.connected);
  ExpectEndedCleanly(report);
  // None of these prefixes may start any command issued.
  for (const char* head : {"route DELETE 0.0.0.0", "route ADD 0.0.0.0", "route DELETE 172.20.0.0 ",
                           "route DELETE 127.", "route DELETE 10.0.85.", "route DELETE 128.", "route ADD 128.",
                           "route DELETE 1.0.0.0", "route ADD 1.0.0.0 "}) {
    EXPECT_TRUE(CommandsStartingWith(report, head).empty()) << head;
  }
  EXPECT_TRUE(LogHas(report, "bypass: refusing LAN route 0.0.0.0 MASK 0.0.0.0 (prefix shorter than /1)"));
  EXPECT_TRUE(LogHas(report, "bypass: refusing LAN route 10.0.85.0 MASK 255.255.255.0 (tunnel subnet 10.0.85.0/24)"));
  EXPECT_TRUE(Contains(report.commands, "route ADD 172.20.0.0 MASK 255.255.0.0 192.168.1.1 METRIC 1"));
}

// Its gateway is the tunnel's own next hop (found only through ipconfig); whatever the
// connect makes of it, the LAN's default route through 10.0.85.1 must survive every
// clean-up, the one before the adapter exists included.
TEST(ConnectScenario, ALanOnTheTunnelSubnetKeepsItsDefaultRoute) {
  json scenario = HomeScenario();
  scenario["machine"] = json::parse(R"({
    "adapters": [{"name": "Ethernet", "index": 3, "addresses": ["10.0.85.20/24"]}],
    "routes": [{"dest": "0.0.0.0", "mask": "0.0.0.0", "nexthop": "10.0.85.1", "if": 3, "metric": 25}],
    "names": {"vpn.example.net": ["203.0.113.10"], "panel.varnel.app": ["198.51.100.4"]}
  })");
  scenario["stop_after_connect_ms"] = 100;
  const ScenarioReport report = RunScenario(scenario);
  ExpectEndedCleanly(report);
}

TEST(ConnectScenario, StaleChildrenInTheAppFolderEndButOtherProgramsAndLiveParentsKeepTheirs) {
  json scenario = HomeScenario();
  // An app-folder Xray with no parent, an app-folder tun2socks whose parent is another program,
  // and an xray.exe outside the app folder.
  scenario["machine"]["processes"] = json::parse(R"([
    {"image": "{app}/xray/xray.exe", "parent": "none"},
    {"image": "{app}/xray/tun2socks.exe", "parent": "other"},
    {"image": "C:\\Tools\\xray.exe", "parent": "none"}
  ])");
  scenario["stop_after_connect_ms"] = 100;
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_TRUE(report.connected);
  EXPECT_EQ(report.exit_callbacks, 1);
  // Only the app-folder Xray with no parent is ended, so it is the single residue line; the other
  // two are left running.
  ASSERT_EQ(report.residue.size(), 1u) << ::testing::PrintToString(report.residue);
  // "- process " marks a process present before the session and gone after it.
  EXPECT_EQ(report.residue[0].substr(0, 10), "- process ");
  EXPECT_NE(report.residue[0].find("/xray/xray.exe"), std::string::npos);
}

}  // namespace
}  // namespace varnel::sim

namespace varnel::sim {
namespace {

// Each direct domain may cost a lookup and two commands: a stop must not wait for the rest.
TEST(ConnectScenario, AStopDuringTheDirectDomainsSkipsTheRemainingEntries) {
  json scenario = HomeScenario();
  std::string config = HomeConfig();
  const std::string domains = R"("directDomains": ["full:intranet.example.org", "geosite:cn"])";
  config.replace(config.find(domains), domains.size(),
                 R"("directDomains": ["full:intranet.example.org", "full:wiki.example.org", "full:mail.example.org"])");
  scenario["config"] = config;
  scenario["machine"]["names"]["wiki.example.org"] = {"10.20.31.1"};
  scenario["machine"]["names"]["mail.example.org"] = {"10.20.32.1"};
  // A "stop" result on the first direct domain's route add requests a stop at that point.
  scenario["faults"].push_back({{"command", "route ADD 10.20.30.40"}, {"result", "stop"}});
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_FALSE(report.connected);
  ExpectEndedCleanly(report);
  // Neither of the later domains was looked up and routed once the stop was requested.
  EXPECT_TRUE(CommandsStartingWith(report, "route DELETE 10.20.31.1").empty());
  EXPECT_TRUE(CommandsStartingWith(report, "route DELETE 10.20.32.1").empty());
  EXPECT_TRUE(CommandsStartingWith(report, "route DELETE 10.0.0.0").empty());  // nor the LAN ranges
}

}  // namespace
}  // namespace varnel::sim
