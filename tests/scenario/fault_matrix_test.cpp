// Every way a connect can go wrong, at every step: the session ends once, nothing of
// the engine keeps running, and the machine is as it was (but for the tunnel adapter's
// own settings and the LAN routes).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "tests/scenario/scenario_fixture.h"

namespace varnel::sim {
namespace {

using nlohmann::json;
using testing::HomeScenario;

// One row of the matrix: its name becomes the test's name, its faults are appended to the home
// scenario's own, and at most one of the two stop fields is set by Cases().
struct MatrixCase {
  std::string name;
  json faults;                    // added to the home scenario
  // When set, the run is stopped at this time on the engine's clock, whether or not the connect
  // has got anywhere.
  std::optional<std::uint64_t> stop_at_ms;
  // Stops the session 200 ms after it connects; the same delay as the clean run, so the commands
  // line up with those the faults name.
  bool stop_after_connect = false;
};

// The commands of a clean connect and stop, each as (its text, which time it ran).
std::vector<std::pair<std::string, int>> CleanRunCommands() {
  // A clean run, stopped 200 ms after it connects, defines which commands exist and in what order.
  json scenario = HomeScenario();
  scenario["stop_after_connect_ms"] = 200;
  const ScenarioReport report = RunScenario(scenario);
  std::vector<std::pair<std::string, int>> commands;
  // Counts how often each text has run; `++seen[command]` starts at 1 because the map inserts 0
  // for a new text, so the third "ipconfig /flushdns" is paired with 3.
  std::map<std::string, int> seen;
  for (const std::string& command : report.commands) {
    // Only the bare "ipconfig" is dropped; "ipconfig /flushdns" differs in text and is kept.
    if (command == "ipconfig") continue;
    commands.emplace_back(command, ++seen[command]);
  }
  return commands;
}

// Five cases per command of the clean run, then the whole-run faults, then plain stops; Cases()
// runs a full scenario itself, while the tests are being registered.
std::vector<MatrixCase> Cases() {
  std::vector<MatrixCase> cases;
  const auto commands = CleanRunCommands();
  for (size_t i = 0; i < commands.size(); ++i) {
    for (const char* result : {"fail", "timeout", "stop", "xray_exits", "tun2socks_exits"}) {
      MatrixCase c;
      c.name = "command" + std::to_string(i) + "_" + result;
      // The fault matches a command by its text and by its run number, so one repeat of a command
      // can fail while its other runs succeed.
      c.faults = json::array({{{"command", commands[i].first}, {"nth", commands[i].second}, {"result", result}}});
      c.stop_after_connect = true;  // a session the fault does not end is stopped
      cases.push_back(c);
    }
  }
  // Faults that are not tied to a command: child programs that refuse, cannot launch or exit at a
  // set time, and adapter or route table states; each json is the list that is appended to the
  // scenario's faults.
  const std::pair<const char*, json> whole_run[] = {
      {"validation_refuses", {{{"child", "validation"}, {"result", "refuse"}}}},
      {"validation_cannot_start", {{{"child", "validation"}, {"launch", "fail"}}}},
      {"xray_cannot_start", {{{"child", "xray"}, {"launch", "fail"}}}},
      {"tun2socks_cannot_start", {{{"child", "tun2socks"}, {"launch", "fail"}}}},
      {"adapter_never_appears", {{{"adapter", "never"}}}},
      {"default_route_loses", {{{"default_route", "loses"}}}},
      {"default_route_loses_best_route_fails", {{{"default_route", "loses"}}, {{"best_route", "fails"}}}},
      {"route_table_unreadable", {{{"route_table", "unreadable"}}}},
      {"xray_exits_during_first_wait", {{{"child", "xray"}, {"exits_at_ms", 500}}}},
      {"xray_exits_during_adapter_wait", {{{"child", "xray"}, {"exits_at_ms", 1010}}}},
      {"tun2socks_exits_while_connected", {{{"child", "tun2socks"}, {"exits_after_connect_ms", 300}}}},
      {"xray_exits_while_connected", {{{"child", "xray"}, {"exits_after_connect_ms", 300}}}},
  };
  for (const auto& [name, faults] : whole_run) {
    cases.push_back(MatrixCase{name, faults, std::nullopt, false});
  }
  // Stop times from 0 ms to 3000 ms, in a run with no faults.
  for (std::uint64_t at : {0, 300, 1000, 1200, 1500, 1800, 2200, 2700, 3000}) {
    cases.push_back(MatrixCase{"stop_at_" + std::to_string(at), json::array(), at, false});
  }
  return cases;
}

// gtest prints a failing parameter with this, so the message shows the faults as JSON and not as
// raw bytes.
void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.name << " " << c.faults.dump(); }

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, SessionEndsOnceAndTheMachineIsRestored) {
  json scenario = HomeScenario();
  // Room for a command that runs into its 15 s limit; a run that has settled ends early.
  scenario["run_ms"] = 120000;
  // HomeScenario() starts with an empty faults array, so the case's faults are the only ones.
  for (const json& fault : GetParam().faults) scenario["faults"].push_back(fault);
  if (GetParam().stop_at_ms) scenario["stop_at_ms"] = *GetParam().stop_at_ms;
  if (GetParam().stop_after_connect) scenario["stop_after_connect_ms"] = 200;
  std::string error;
  // Stops a case whose faults the validator refuses before it runs, with the validator's message.
  ASSERT_TRUE(ValidateScenario(scenario, &error)) << error;

  const ScenarioReport report = RunScenario(scenario);

  // Start itself never fails here; every fault shows up later in the run.
  EXPECT_EQ(report.start_error, "");
  // Exactly one exit callback, whether the fault, the stop or both end the session.
  EXPECT_EQ(report.exit_callbacks, 1);
  EXPECT_TRUE(report.children_left.empty()) << ::testing::PrintToString(report.children_left);
  EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
  EXPECT_TRUE(report.unknown_commands.empty()) << ::testing::PrintToString(report.unknown_commands);
  // Sampled once the run settled: a session either stands or has fully ended.
  EXPECT_FALSE(report.stopping);
  // A connected flag without an active session would mean the flag outlived the teardown.
  if (report.connected_flag) EXPECT_TRUE(report.active);
  // A session the case stops must end fully; other cases only need the consistency checked above.
  if (GetParam().stop_at_ms || GetParam().stop_after_connect) {
    EXPECT_FALSE(report.active);
    EXPECT_FALSE(report.connected_flag);
  }
}

// Written out, so the matrix cannot shrink unseen: a command the code stops issuing
// fails here instead of taking its cases with it.
TEST(FaultMatrixCoverage, ACleanSessionIssuesTheseCommands) {
  std::vector<std::string> issued;
  // Taken by value so the command text can be rewritten in place.
  for (auto [command, nth] : CleanRunCommands()) {
    // The program's path names the run's own folder.
    const size_t program = command.find(" program=\"");
    // Plain commands have no program path and are kept as they are.
    if (program != std::string::npos) {
      // Replaces the text from the first character after ` program="` (10 characters on from
      // `program`) up to the closing quote, so the run's temporary folder becomes
      // "{app}/xray/xray.exe".
      command.replace(program + 10, command.find('"', program + 10) - program - 10, "{app}/xray/xray.exe");
    }
    // The run number becomes a suffix, as in "ipconfig /flushdns #2", so repeats stay separate
    // entries.
    issued.push_back(command + " #" + std::to_string(nth));
  }
  // As a set: the resolvers' restore runs beside the stop's last steps.
  std::sort(issued.begin(), issued.end());
  std::vector<std::string> expected = {
      R"(netsh interface set interface name="Varnel" admin=ENABLED #1)",
      R"(netsh interface ip set address name=14 source=static addr=10.0.85.2 mask=255.255.255.0 gateway=none #1)",
      R"(route DELETE 203.0.113.10 #1)",
      R"(route ADD 203.0.113.10 MASK 255.255.255.255 192.168.1.1 METRIC 1 #1)",
      R"(route DELETE 203.0.113.11 #1)",
      R"(route ADD 203.0.113.11 MASK 255.255.255.255 192.168.1.1 METRIC 1 #1)",
      R"(route DELETE 8.8.8.8 #1)",
      R"(route DELETE 1.1.1.1 #1)",
      R"(route ADD 8.8.8.8 MASK 255.255.255.255 192.168.1.1 METRIC 1 #1)",
      R"(route ADD 1.1.1.1 MASK 255.255.255.255 192.168.1.1 METRIC 1 #1)",
      R"(route DELETE 198.51.100.4 #1)",
      R"(route ADD 198.51.100.4 MASK 255.255.255.255 192.168.1.1 METRIC 1 #1)",
      R"(route DELETE 10.20.30.40 #1)",
      R"(route ADD 10.20.30.40 MASK 255.255.255.255 192.168.1.1 METRIC 1 #1)",
      R"(route DELETE 10.20.30.41 #1)",
      R"(route ADD 10.20.30.41 MASK 255.255.255.255 192.168.1.1 METRIC 1 #1)",
      R"(route DELETE 10.0.0.0 #1)",
      R"(route ADD 10.0.0.0 MASK 255.0.0.0 192.168.1.1 METRIC 1 #1)",
      R"(netsh advfirewall firewall delete rule name="Varnel Proxy Sharing" #1)",
      R"(netsh advfirewall firewall add rule name="Varnel Proxy Sharing" dir=in action=allow program="{app}/xray/xray.exe" protocol=TCP localport=10808 profile=private,domain remoteip=LocalSubnet #1)",
      R"(netsh interface ipv4 set interface interface=14 metric=1 #1)",
      R"(netsh interface ip add route 0.0.0.0/0 14 10.0.85.1 metric=1 #1)",
      R"(ipconfig /flushdns #1)",
      R"(netsh interface ipv4 delete dns name="Wi-Fi" all #1)",
      R"(netsh interface ipv6 delete dns name="Wi-Fi" all #1)",
      R"(netsh interface ipv4 set dns name="Wi-Fi" static 127.0.0.1 primary validate=no #1)",
      R"(netsh interface ipv4 delete dns name="Ethernet 2" all #1)",
      R"(netsh interface ipv6 delete dns name="Ethernet 2" all #1)",
      R"(netsh interface ipv4 set dns name="Ethernet 2" static 127.0.0.1 primary validate=no #1)",
      R"(netsh interface ipv4 set dns name=14 static 9.9.9.9 primary validate=no #1)",
      R"(netsh interface ipv4 add dns name=14 149.112.112.112 index=2 validate=no #1)",
      R"(netsh interface ipv6 delete dns name=14 all #1)",
      R"(ipconfig /flushdns #2)",
      R"(netsh advfirewall firewall delete rule name="Varnel Proxy Sharing" #2)",
      R"(netsh interface ipv4 set dns name="Wi-Fi" static 1.1.1.1 primary validate=no #1)",
      R"(netsh interface ipv4 add dns name="Wi-Fi" 1.0.0.1 index=2 validate=no #1)",
      R"(netsh interface ipv6 set dns name="Wi-Fi" static 2606:4700:4700::1111 primary validate=no #1)",
      R"(netsh interface ipv4 set dns name="Ethernet 2" static 172.16.0.1 primary validate=no #1)",
      R"(netsh interface ipv6 set dns name="Ethernet 2" dhcp #1)",
      R"(ipconfig /flushdns #3)"};
  std::sort(expected.begin(), expected.end());
  // Both lists are sorted, so order does not matter, but a missing, extra or repeated command
  // still fails.
  EXPECT_EQ(issued, expected);
}

// Each test is named after its case, so a failure names the command and the kind of fault.
INSTANTIATE_TEST_SUITE_P(Tunnel, FaultMatrix, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varnel::sim
