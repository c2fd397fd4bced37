// The application's own engine shares the program folder and the machine with the
// service's: its stop at application exit must leave the service's tunnel alone.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/tunnel/vpn_service.h"
#include "tests/support/log_capture.h"
#include "tests/scenario/scenario_fixture.h"
#include "tests/sim/scenario_machine.h"
#include "tests/sim/sim_clock.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace fs = std::filesystem;

namespace varnel::sim {
namespace {

TEST(SecondEngine, StopsThatDidNotStartASessionLeaveTheTunnelUp) {
  TempDir dir;
  ScaledClock clock(100);
  SimMachine machine;
  machine.os.clock = &clock;
  machine.network.SetClock(&clock);
  machine.paths.exe_dir = dir.path() / "app";
  machine.paths.cwd = dir.path() / "cwd";
  machine.paths.temp = dir.path() / "temp";
  for (const fs::path& folder : {*machine.paths.exe_dir / "xray", machine.paths.cwd, machine.paths.temp}) {
    fs::create_directories(folder);
  }
  for (const char* name : {"xray.exe", "tun2socks.exe", "geoip.dat", "geosite.dat", "wintun.dll"}) {
    std::ofstream(*machine.paths.exe_dir / "xray" / name) << "stub";
  }
  BuildScenarioMachine(testing::HomeMachine(), machine.paths.exe_dir->string(), machine);
  machine.processes.SetLaunchHandler([&](const os::LaunchRequest& request) {
    SimLaunchPlan plan;
    if (request.command_line.find(" run -test ") != std::string::npos) plan.exits_with = 0u;
    if (request.command_line.find("tun2socks.exe") != std::string::npos) machine.network.CreateTunnelAdapter();
    return plan;
  });

  test::LogCapture log;
  // The connect's last step: DNS protection in place.
  auto completed = [&log] {
    for (const std::string& line : log.Messages()) {
      if (line.rfind("dns-leak: Varnel OS DNS set to ", 0) == 0) return true;
    }
    return false;
  };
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

}  // namespace
}  // namespace varnel::sim
