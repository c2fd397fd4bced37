// The engine's process killed at every step of a session, a stop and its restore, with
// and without a reboot after it: the service that starts next gives the machine back
// everything from the undo journal (the guard's filters went with the killed process),
// leaving nothing behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/scenario/scenario_fixture.h"

namespace varnel::sim {
namespace {

using nlohmann::json;
using testing::Contains;
using testing::HomeScenario;

constexpr char kReplayLine[] = "undo-journal: a run that ended without cleaning up left the network changed; restoring";

struct CrashCase {
  std::string name;
  json scenario;
};

struct CleanRun {
  std::vector<std::pair<std::string, int>> commands;  // text, which time it ran
};

CleanRun RunCleanSession() {
  json scenario = HomeScenario();
  scenario["stop_after_connect_ms"] = 200;
  const ScenarioReport report = RunScenario(scenario);
  CleanRun run;
  std::map<std::string, int> seen;
  for (std::string command : report.commands) {
    if (command == "ipconfig") continue;
    // A fault names a command by its start: the part after this names the run's own
    // folder, which each case has anew.
    const size_t program = command.find(" program=\"");
    if (program != std::string::npos) command.resize(program + 10);
    run.commands.emplace_back(command, ++seen[command]);
  }
  return run;
}

json CleanSessionScenario() {
  json scenario = HomeScenario();
  scenario["stop_after_connect_ms"] = 200;
  return scenario;
}

// The kinds of the machine changes of a clean connect and stop, in order.
std::vector<std::string> CleanRunChanges() {
  json scenario = CleanSessionScenario();
  scenario["crash_at_change"] = 0;  // counted, never reached
  return RunScenario(scenario).changes;
}

std::vector<CrashCase> Cases() {
  std::vector<CrashCase> cases;
  const CleanRun clean = RunCleanSession();
  for (size_t i = 0; i < clean.commands.size(); ++i) {
    json scenario = HomeScenario();
    scenario["faults"].push_back(
        {{"command", clean.commands[i].first}, {"nth", clean.commands[i].second}, {"result", "crash"}});
    // Reaches the stop and its restore when the kill comes late.
    scenario["stop_after_connect_ms"] = 200;
    cases.push_back({"during_command" + std::to_string(i), scenario});
  }
  for (std::uint64_t at : {0u, 400u, 1100u, 1600u, 2400u}) {
    json scenario = HomeScenario();
    scenario["crash_at_ms"] = at;
    cases.push_back({"at_" + std::to_string(at), scenario});
  }
  // Right before each change the engine makes to the machine: a route, a metric, a
  // registry value, a filter, a journal write, a command, a child started or ended.
  const std::vector<std::string> changes = CleanRunChanges();
  for (size_t i = 0; i < changes.size(); ++i) {
    json scenario = CleanSessionScenario();
    scenario["crash_at_change"] = i + 1;
    std::string kind = changes[i];
    std::replace(kind.begin(), kind.end(), ' ', '_');
    cases.push_back({"before_change" + std::to_string(i + 1) + "_" + kind, scenario});
  }
  // Connected for a while, with nothing else going on.
  json connected = HomeScenario();
  connected["crash_after_connect_ms"] = 1500;
  cases.push_back({"while_connected", connected});
  // The tunnel adapter's duplicate is up beside it.
  json duplicate = connected;
  duplicate["machine"]["adapters"].push_back(
      {{"name", "Varnel 2"}, {"index", 31}, {"luid", 53000031}, {"type", 53}, {"addresses", {"10.0.86.2/24"}}});
  cases.push_back({"while_connected_beside_varnel_2", duplicate});
  // Each again with the machine restarted after the kill, Wi-Fi given a new index: the
  // service's first start repairs it, measured against a reboot alone.
  const size_t without_reboot = cases.size();
  for (size_t i = 0; i < without_reboot; ++i) {
    if (cases[i].name.rfind("before_change", 0) == 0) continue;  // the commands' and times' cover it
    json scenario = cases[i].scenario;
    scenario["reboot"] = true;
    scenario["reboot_indexes"] = {{"Wi-Fi", 21}};
    cases.push_back({cases[i].name + "_then_reboot", scenario});
  }
  return cases;
}

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class CrashMatrix : public ::testing::TestWithParam<CrashCase> {};

TEST_P(CrashMatrix, TheNextStartGivesEverythingBack) {
  json scenario = GetParam().scenario;
  std::string error;
  ASSERT_TRUE(ValidateScenario(scenario, &error)) << error;

  const ScenarioReport report = RunScenario(scenario);

  EXPECT_EQ(report.start_error, "");
  EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
  EXPECT_TRUE(report.children_left.empty()) << ::testing::PrintToString(report.children_left);
  EXPECT_TRUE(report.unknown_commands.empty()) << ::testing::PrintToString(report.unknown_commands);
  EXPECT_TRUE(report.crashed_at_ms.has_value()) << "the kill never came";
}

INSTANTIATE_TEST_SUITE_P(Tunnel, CrashMatrix, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<CrashCase>& info) { return info.param.name; });

// Written out, so the matrix cannot shrink unseen: a change the code stops making (or
// starts making) shows here before its crash cases silently go.
TEST(CrashMatrixCoverage, ACleanSessionMakesTheseChanges) {
  std::map<std::string, int> counted;
  for (const std::string& kind : CleanRunChanges()) ++counted[kind];
  EXPECT_EQ(counted, (std::map<std::string, int>{{"adapter create", 1},
                                                 {"adapter open", 1},
                                                 {"command", 40},
                                                 {"device remove", 2},
                                                 {"file remove", 4},
                                                 {"file write", 23},
                                                 {"filter change", 32},
                                                 {"filter session", 1},
                                                 {"interface metric", 4},
                                                 {"process end", 2},
                                                 {"process start", 3},
                                                 {"profile rename", 1},
                                                 {"registry delete", 2},
                                                 {"registry write", 4},
                                                 {"route add", 1},
                                                 {"route delete", 7}}));
}

TEST(CrashRecovery, AKillWhileConnectedIsUndoneFromTheJournalAtTheNextStart) {
  for (const bool reuse_pid : {false, true}) {
    SCOPED_TRACE(reuse_pid ? "the restarted service got the dead one's process id" : "a new process id");
    json scenario = HomeScenario();
    scenario["crash_after_connect_ms"] = 1000;
    scenario["reuse_pid"] = reuse_pid;
    const ScenarioReport report = RunScenario(scenario);
    ASSERT_TRUE(report.connected);
    ASSERT_TRUE(report.crashed_at_ms);
    EXPECT_TRUE(Contains(report.log, kReplayLine));
    EXPECT_TRUE(Contains(report.log, "undo-journal: restored DNS on Wi-Fi"));
    EXPECT_TRUE(Contains(report.log, "undo-journal: restored DNS on Ethernet 2"));
    EXPECT_TRUE(Contains(report.log, "undo-journal: removed the proxy-sharing firewall rule"));
    EXPECT_TRUE(Contains(report.log, "dns-guard: SMHNR policy restored"));
    EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
    EXPECT_TRUE(report.children_left.empty());
  }
}

}  // namespace
}  // namespace varnel::sim
