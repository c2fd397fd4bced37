// The leak table: where a browser's and Xray's packets go at moments across a session
// on a dual-stack machine, by the simulated machine's routing table and filter engine.
// While the session is connected nothing of the browser's leaves in the clear but for
// the LAN; before it and after its stop nothing is blocked.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/sim/scenario.h"

namespace varnel::sim {
namespace {

// The probes of each moment, in the scenario files' order.
const char* const kTargets[] = {
    "browser DNS to the LAN resolver",  "browser DNS to 8.8.8.8",       "browser DNS to an IPv6 resolver",
    "browser to an IPv4 site",          "browser to an IPv6 site",      "browser to 1.1.1.1",
    "browser to a LAN printer",         "browser to a link-local printer", "Xray to the server",
    "Xray DNS to 8.8.8.8",
};
constexpr size_t kPerMoment = sizeof(kTargets) / sizeof(kTargets[0]);

// One verdict per target: t(unnel), c(lear), b(locked).
constexpr char kConnected[] = "bbbtbbcccc";
constexpr char kOpen[] = "cccccccccc";

struct Moment {
  const char* name;
  const char* verdicts;
};

ScenarioReport RunFile(const char* file) {
  const std::string folder = VARNEL_SOURCE_DIR "/tests/sim/scenarios";
  std::ifstream in(folder + "/" + file);
  const nlohmann::json scenario = nlohmann::json::parse(in);
  std::string error;
  EXPECT_TRUE(ValidateScenario(scenario, &error)) << error;
  return RunScenario(scenario, folder);
}

void Check(const ScenarioReport& report, const std::vector<Moment>& moments) {
  ASSERT_EQ(report.probes.size(), moments.size() * kPerMoment);
  for (size_t m = 0; m < moments.size(); ++m) {
    for (size_t t = 0; t < kPerMoment; ++t) {
      const ProbeResult& probe = report.probes[m * kPerMoment + t];
      const char expected = moments[m].verdicts[t];
      const std::string want = expected == 't' ? "tunnel" : expected == 'c' ? "clear" : "blocked";
      EXPECT_EQ(probe.verdict, want) << moments[m].name << ": " << kTargets[t] << " (" << probe.dst << ":"
                                     << probe.port << ", " << probe.by << ")";
      if (want == "clear") EXPECT_EQ(probe.via, "Ethernet") << moments[m].name << ": " << kTargets[t];
      if (want == "tunnel") EXPECT_EQ(probe.via, "Varnel") << moments[m].name << ": " << kTargets[t];
      // Xray's lookups pass by its own permit, not by the absence of a guard.
      if (std::string(kTargets[t]) == "Xray DNS to 8.8.8.8" && moments[m].verdicts == kConnected) {
        EXPECT_EQ(probe.by, "Varnel allow Xray DNS bypass") << moments[m].name;
      }
    }
  }
}

TEST(LeakTable, AcrossASessionNothingOfTheBrowsersLeavesInTheClearWhileConnectedButForTheLan) {
  const ScenarioReport report = RunFile("leak_table.json");
  ASSERT_TRUE(report.connected);
  EXPECT_EQ(report.residue, std::vector<std::string>());
  Check(report, {{"before connect", kOpen},
                 // Xray is starting; nothing is changed yet and nothing claims to be connected.
                 {"during connect", kOpen},
                 {"10 ms after CONNECTED", kConnected},
                 {"mid-session", kConnected},
                 // The connected flag went first; the guard goes with the tunnel.
                 {"during the stop", kOpen},
                 {"after the stop", kOpen}});
  // The switches and the guard went in before the session read connected; the IPv6
  // warning says what became of IPv6.
  const auto at = [&report](const std::string& line) {
    return std::find(report.log.begin(), report.log.end(), line) - report.log.begin();
  };
  const auto ready = at("Varnel tunnel ready (default route verified)");
  EXPECT_LT(at("dns-guard: SMHNR / parallel DNS disabled for tunnel session"), ready);
  EXPECT_LT(at("dns-guard: blocking DNS on non-Varnel interfaces (13 filters)"), ready);
  EXPECT_LT(at("WARNING: IPv6 default route present; IPv6 outside the tunnel is blocked for the session"), ready);
  EXPECT_LT(ready, static_cast<std::ptrdiff_t>(report.log.size()));
  ASSERT_TRUE(report.connected_at_ms.has_value());
  ASSERT_TRUE(report.probes[2 * kPerMoment].at_ms.has_value());
  EXPECT_EQ(*report.probes[2 * kPerMoment].at_ms, *report.connected_at_ms + 10);
}

// The service's process killed while connected: its filters go with it (the session is
// dynamic), while Xray and tun2socks, outside its job, still carry IPv4 until the next
// start ends them.
TEST(LeakTable, AfterACrashTheGuardIsGoneWithTheProcess) {
  const ScenarioReport report = RunFile("leak_table_crash.json");
  ASSERT_TRUE(report.connected);
  ASSERT_TRUE(report.crashed_at_ms.has_value());
  EXPECT_EQ(report.residue, std::vector<std::string>());
  Check(report, {{"10 ms after CONNECTED", kConnected}, {"after a crash", "ccctcccccc"}});
}

TEST(LeakTable, AProbeOfASessionThatNeverConnectsIsSkipped) {
  nlohmann::json scenario;
  scenario["machine"] = nlohmann::json::object();  // no gateway: the connect is refused
  scenario["config"] = R"({"outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.10"}]}}]})";
  scenario["probes"] = nlohmann::json::parse(R"([
    {"after_connected_ms": 10, "app": "C:\\Apps\\browser.exe", "proto": "tcp", "dst": "93.184.216.34", "port": 443},
    {"at_ms": 0, "app": "C:\\Apps\\browser.exe", "proto": "tcp", "dst": "2001:db8::1", "port": 443}])");
  std::string error;
  ASSERT_TRUE(ValidateScenario(scenario, &error)) << error;
  const ScenarioReport report = RunScenario(scenario);
  EXPECT_FALSE(report.connected);
  ASSERT_EQ(report.probes.size(), 2u);
  EXPECT_EQ(report.probes[0].verdict, "skipped");
  EXPECT_FALSE(report.probes[0].at_ms.has_value());
  EXPECT_EQ(report.probes[1].verdict, "blocked");
  EXPECT_EQ(report.probes[1].by, "no route");
}

TEST(LeakTable, MalformedProbesAreRefusedByName) {
  const struct {
    const char* probe;
    const char* error;
  } cases[] = {
      {R"({"app": "a.exe", "proto": "tcp", "dst": "1.2.3.4", "port": 1})", "probes[0] needs exactly one of at_ms and after_connected_ms"},
      {R"({"at_ms": 0, "after_connected_ms": 1, "app": "a.exe", "proto": "tcp", "dst": "1.2.3.4", "port": 1})",
       "probes[0] needs exactly one of at_ms and after_connected_ms"},
      {R"({"at_ms": 0, "app": "a.exe", "proto": "icmp", "dst": "1.2.3.4", "port": 1})", "probes[0].proto must be \"udp\" or \"tcp\""},
      {R"({"at_ms": 0, "app": "a.exe", "proto": "tcp", "dst": "example.com", "port": 1})",
       "probes[0].dst must be an IPv4 or IPv6 address"},
      {R"({"at_ms": 0, "app": "a.exe", "proto": "tcp", "dst": "1.2.3.4", "port": 70000})",
       "probes[0].port must be a number from 0 to 65535"},
      {R"({"at_ms": 0, "proto": "tcp", "dst": "1.2.3.4", "port": 1})", "probes[0].app must be a program's path"},
      {R"({"at_ms": 0, "app": "a.exe", "proto": "tcp", "dst": "1.2.3.4", "port": 1, "via": "x"})",
       "probes[0].via is not known"},
  };
  for (const auto& c : cases) {
    nlohmann::json scenario;
    scenario["config"] = "{}";
    scenario["probes"] = nlohmann::json::array({nlohmann::json::parse(c.probe)});
    std::string error;
    EXPECT_FALSE(ValidateScenario(scenario, &error)) << c.probe;
    EXPECT_EQ(error, c.error);
  }
}

}  // namespace
}  // namespace varnel::sim
