// Engines over several sessions on one machine: the application's own engine shares
// the program folder and the machine with the service's, and its stop at application
// exit must leave the service's tunnel alone; sessions in a row leave no adapters.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/tunnel/dns_protection.h"
#include "engine/tunnel/tunnel_adapter_name.h"
#include "engine/tunnel/undo_replay.h"
#include "engine/tunnel/vpn_service.h"
#include "tests/scenario/scenario_fixture.h"
#include "tests/sim/killable_os.h"
#include "tests/sim/scenario_machine.h"
#include "tests/sim/scenario_residue.h"
#include "tests/sim/sim_clock.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/sim_tun2socks.h"
#include "tests/sim/temp_dir.h"
#include "tests/support/log_capture.h"

namespace fs = std::filesystem;

namespace varnel::sim {
namespace {

// The home machine with the stand-in programs installed, on `clock`.
void SetUpHome(const TempDir& dir, ScaledClock& clock, SimMachine& machine) {
  machine.os.clock = &clock;
  machine.network.SetClock(&clock);
  machine.paths.exe_dir = dir.path() / "app";
  machine.paths.cwd = dir.path() / "cwd";
  machine.paths.temp = dir.path() / "temp";
  machine.paths.program_data = dir.path() / "ProgramData";
  for (const fs::path& folder :
       {*machine.paths.exe_dir / "xray", machine.paths.cwd, machine.paths.temp, machine.paths.program_data}) {
    fs::create_directories(folder);
  }
  for (const char* name : {"xray.exe", "tun2socks.exe", "geoip.dat", "geosite.dat", "wintun.dll"}) {
    std::ofstream(*machine.paths.exe_dir / "xray" / name) << "stub";
  }
  BuildScenarioMachine(testing::HomeMachine(), machine.paths.exe_dir->string(), machine);
  machine.processes.SetLaunchHandler([&machine](const os::LaunchRequest& request) {
    SimLaunchPlan plan;
    if (request.command_line.find(" run -test ") != std::string::npos) plan.exits_with = 0u;
    return plan;
  });
  InstallTun2SocksAdapters(machine);
}

// How many connects have completed: their last step, DNS protection, in place.
int Completed(const test::LogCapture& log) {
  int count = 0;
  for (const std::string& line : log.Messages()) {
    if (line.rfind("dns-leak: Varnel OS DNS set to ", 0) == 0) ++count;
  }
  return count;
}

bool WaitForCompleted(const test::LogCapture& log, int count) {
  for (int i = 0; i < 20000 && Completed(log) < count; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return Completed(log) >= count;
}

TEST(SecondEngine, StopsThatDidNotStartASessionLeaveTheTunnelUp) {
  TempDir dir;
  ScaledClock clock(100);
  SimMachine machine;
  SetUpHome(dir, clock, machine);

  test::LogCapture log;
  auto completed = [&log] { return Completed(log) > 0; };
  VpnService service_engine(machine.os);
  ASSERT_EQ(service_engine.Start(testing::HomeConfig()), "");
  for (int i = 0; i < 20000 && !completed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_TRUE(completed());
  ASSERT_TRUE(service_engine.IsConnected());
  const std::vector<std::string> connected_state = ScenarioStateLines(machine);

  {
    VpnService application_engine(machine.os);
    application_engine.Stop();
    application_engine.FinalCleanup();
  }  // and its destructor stops once more

  EXPECT_EQ(ScenarioStateLines(machine), connected_state);
  EXPECT_TRUE(service_engine.IsConnected());
  service_engine.Stop();
  EXPECT_FALSE(service_engine.IsActive());
}

TEST(SecondEngine, ARunningServiceRepairsWhatACrashedApplicationEngineLeftWhenItHandlesAStart) {
  TempDir dir;
  ScaledClock clock(100);
  SimMachine machine;
  SetUpHome(dir, clock, machine);
  test::LogCapture log;
  // Up before the application's engine ran: nothing to replay at its own start.
  VpnService service_engine(machine.os);
  const std::vector<std::string> before = ScenarioStateLines(machine);

  {
    KillableOs doomed(machine, 4242);
    VpnService application_engine(doomed.os());
    ASSERT_EQ(application_engine.Start(testing::HomeConfig()), "");
    ASSERT_TRUE(WaitForCompleted(log, 1));
    doomed.Kill();
  }  // the dead process's engine winds down without reaching the machine
  ForgetTunnelProcessMemory();  // what it knew went with it

  // The user connects again, through the service.
  ASSERT_EQ(service_engine.Start(testing::HomeConfig()), "");
  ASSERT_TRUE(WaitForCompleted(log, 2));
  EXPECT_TRUE(log.Has("undo-journal: a run that ended without cleaning up left the network changed; restoring"));
  service_engine.Stop();
  ASSERT_TRUE(WaitForDnsRestores(30000));
  EXPECT_EQ(Residue(before, ScenarioStateLines(machine), ExcusesOf(testing::HomeScenario())),
            std::vector<std::string>{});
}

TEST(TunnelAdapter, TenSessionsInARowLeaveNoNumberedAdaptersBehind) {
  TempDir dir;
  ScaledClock clock(100);
  SimMachine machine;
  SetUpHome(dir, clock, machine);
  test::LogCapture log;
  VpnService engine(machine.os);
  for (int session = 1; session <= 10; ++session) {
    ASSERT_EQ(engine.Start(testing::HomeConfig()), "");
    ASSERT_TRUE(WaitForCompleted(log, session));
    engine.Stop();
  }
  ASSERT_TRUE(WaitForDnsRestores(30000));
  // Each tun2socks took the name "Varnel" for its own adapter, which went with it; the
  // holder's adapter (Wintun renamed it the first time) is the one left.
  std::vector<std::string> tunnel_named;
  for (const SimAdapter& adapter : machine.network.Adapters()) {
    if (IsTunnelAdapterName(adapter.name)) tunnel_named.push_back(adapter.name);
  }
  EXPECT_EQ(tunnel_named, std::vector<std::string>{"Varnel 2"});
  EXPECT_EQ(PinnedTunnelAdapter(), 0u);
}

}  // namespace
}  // namespace varnel::sim
