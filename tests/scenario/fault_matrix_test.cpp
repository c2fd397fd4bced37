// Every way a connect can go wrong, at every step: the session ends once, nothing of
// the engine keeps running, and the machine is as it was (but for the tunnel adapter's
// own settings and the LAN routes).
#include <gtest/gtest.h>

#include <set>

#include "tests/scenario/scenario_fixture.h"

namespace varnel::sim {
namespace {

using nlohmann::json;
using testing::HomeScenario;

struct MatrixCase {
  std::string name;
  json faults;                    // added to the home scenario
  std::optional<std::uint64_t> stop_at_ms;
  bool stop_after_connect = false;
};

// The commands of a clean connect and stop, each as (its text, which time it ran).
std::vector<std::pair<std::string, int>> CleanRunCommands() {
  json scenario = HomeScenario();
  scenario["stop_after_connect_ms"] = 200;
  const ScenarioReport report = RunScenario(scenario);
  std::vector<std::pair<std::string, int>> commands;
  std::map<std::string, int> seen;
  for (const std::string& command : report.commands) {
    if (command == "ipconfig") continue;
    commands.emplace_back(command, ++seen[command]);
  }
  return commands;
}

std::vector<MatrixCase> Cases() {
  std::vector<MatrixCase> cases;
  const auto commands = CleanRunCommands();
  for (size_t i = 0; i < commands.size(); ++i) {
    for (const char* result : {"fail", "timeout", "stop", "xray_exits", "tun2socks_exits"}) {
      MatrixCase c;
      c.name = "command" + std::to_string(i) + "_" + result;
      c.faults = json::array({{{"command", commands[i].first}, {"nth", commands[i].second}, {"result", result}}});
      c.stop_after_connect = true;  // a session the fault does not end is stopped
      cases.push_back(c);
    }
  }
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
  for (std::uint64_t at : {0, 300, 1000, 1200, 1500, 1800, 2200, 2700, 3000}) {
    cases.push_back(MatrixCase{"stop_at_" + std::to_string(at), json::array(), at, false});
  }
  return cases;
}

void PrintTo(const MatrixCase& c, std::ostream* out) { *out << c.name << " " << c.faults.dump(); }

class FaultMatrix : public ::testing::TestWithParam<MatrixCase> {};

TEST_P(FaultMatrix, SessionEndsOnceAndTheMachineIsRestored) {
  json scenario = HomeScenario();
  // Room for a command that runs into its 15 s limit; a run that has settled ends early.
  scenario["run_ms"] = 120000;
  for (const json& fault : GetParam().faults) scenario["faults"].push_back(fault);
  if (GetParam().stop_at_ms) scenario["stop_at_ms"] = *GetParam().stop_at_ms;
  if (GetParam().stop_after_connect) scenario["stop_after_connect_ms"] = 200;
  std::string error;
  ASSERT_TRUE(ValidateScenario(scenario, &error)) << error;

  const ScenarioReport report = RunScenario(scenario);

  EXPECT_EQ(report.start_error, "");
  EXPECT_EQ(report.exit_callbacks, 1);
  EXPECT_TRUE(report.children_left.empty()) << ::testing::PrintToString(report.children_left);
  EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
  EXPECT_TRUE(report.unknown_commands.empty()) << ::testing::PrintToString(report.unknown_commands);
  // Sampled once the run settled: a session either stands or has fully ended.
  EXPECT_FALSE(report.stopping);
  if (report.connected_flag) EXPECT_TRUE(report.active);
  if (GetParam().stop_at_ms || GetParam().stop_after_connect) {
    EXPECT_FALSE(report.active);
    EXPECT_FALSE(report.connected_flag);
  }
}

INSTANTIATE_TEST_SUITE_P(Tunnel, FaultMatrix, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<MatrixCase>& info) { return info.param.name; });

}  // namespace
}  // namespace varnel::sim
