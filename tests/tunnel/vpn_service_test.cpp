/*
 * Tests VpnService on a simulated machine. It covers what the constructor reports about the
 * executables it looks for in the xray folder under the executable directory, and the order in
 * which Start names missing files. It also checks capturing the output of Xray queries and the
 * tunnel-adapter check. SleepWhileSet, a wait that ends early when its flag clears and returns
 * whether the flag is still set, is tested here too. Make captures stderr only around
 * construction, so a later capture of Start's output holds nothing the constructor printed.
 */
#include "engine/tunnel/vpn_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "engine/support/interruptible_wait.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class VpnServiceTest : public ::testing::Test {
 protected:
  // Points the cwd, exe and temp folders into the test's own directory. Only cwd is created, so
  // the xray folder is absent until Install makes it.
  void SetUp() override {
    machine_.paths.cwd = dir_.path() / "cwd";
    machine_.paths.exe_dir = dir_.path() / "exe";
    machine_.paths.temp = dir_.path() / "temp";
    fs::create_directories(machine_.paths.cwd);
  }
  // Creates the xray folder and a one-byte file per name; only the file's presence matters.
  void Install(std::initializer_list<const char*> names) {
    const fs::path folder = *machine_.paths.exe_dir / "xray";
    fs::create_directories(folder);
    for (const char* n : names) std::ofstream(folder / n) << "x";
  }
  std::unique_ptr<varnel::VpnService> Make() {
    testing::internal::CaptureStderr();
    auto service = std::make_unique<varnel::VpnService>(machine_.os);
    construction_stderr_ = testing::internal::GetCapturedStderr();
    return service;
  }

  varnel::sim::TempDir dir_;
  varnel::sim::SimMachine machine_;
  std::string construction_stderr_;
};

// With no xray folder, both warnings are printed, in this order, and nothing else.
TEST_F(VpnServiceTest, ConstructionReportsBothExecutables) {
  Make();
  EXPECT_EQ(construction_stderr_,
            "VpnService: WARNING - Xray executable not found!\n"
            "VpnService: WARNING - Tun2Socks executable not found!\n");
  // After installing both, a new service finds them and prints the quoted Xray path.
  Install({"xray.exe", "tun2socks.exe"});
  auto service = Make();
  const std::string xray = (*machine_.paths.exe_dir / "xray" / "xray.exe").string();
  EXPECT_NE(construction_stderr_.find("VpnService: Found Xray executable at: \"" + xray + "\"\n"),
            std::string::npos)
      << construction_stderr_;
  EXPECT_NE(construction_stderr_.find("VpnService: Found Tun2Socks executable at: "), std::string::npos);
  EXPECT_EQ(service->xray_path(), *machine_.paths.exe_dir / "xray" / "xray.exe");
}

// An empty result means Start succeeded; an empty stderr_line skips the stderr check.
struct PreCheckCase {
  std::vector<const char*> files;
  std::string result;
  std::string stderr_line;
};

class VpnServicePreCheckTest : public VpnServiceTest,
                               public ::testing::WithParamInterface<PreCheckCase> {};

TEST_P(VpnServicePreCheckTest, MissingFilesAreNamed) {
  const PreCheckCase& c = GetParam();
  auto service = Make();
  // Creates the xray folder even for the case that installs no files.
  Install({});
  for (const char* n : c.files) Install({n});  // installed after construction: found by Start
  std::atomic<int> exits{0};
  service->SetExitCallback([&] { ++exits; });

  testing::internal::CaptureStderr();
  EXPECT_EQ(service->Start("{}"), c.result);
  const std::string err = testing::internal::GetCapturedStderr();
  if (!c.stderr_line.empty()) {
    EXPECT_NE(err.find(c.stderr_line), std::string::npos) << err;
  }
  // Stop runs in every case, including when Start refused.
  service->Stop();
  EXPECT_EQ(exits, c.result.empty() ? 1 : 0);  // only a launched worker reports its end
  EXPECT_FALSE(service->IsActive());
  EXPECT_FALSE(service->IsConnected());
}

// Checks run in order: xray.exe, then tun2socks.exe, then geoip.dat or geosite.dat under one
// message, then wintun.dll. Each case stops at the first file it leaves out.
INSTANTIATE_TEST_SUITE_P(
    Layouts, VpnServicePreCheckTest,
    ::testing::Values(
        PreCheckCase{{},
                     "xray.exe not found. Place it in the xray folder next to varnel.exe (with geoip.dat "
                     "and geosite.dat).",
                     "Xray executable not found.\n"},
        PreCheckCase{{"xray.exe"},
                     "tun2socks.exe not found. Place it in the xray folder next to varnel.exe (with "
                     "wintun.dll).",
                     "Tun2Socks executable not found.\n"},
        PreCheckCase{{"xray.exe", "tun2socks.exe", "geosite.dat", "wintun.dll"},
                     "geoip.dat / geosite.dat missing in the xray folder next to varnel.exe.", ""},
        PreCheckCase{{"xray.exe", "tun2socks.exe", "geoip.dat", "wintun.dll"},
                     "geoip.dat / geosite.dat missing in the xray folder next to varnel.exe.", ""},
        PreCheckCase{{"xray.exe", "tun2socks.exe", "geoip.dat", "geosite.dat"},
                     "wintun.dll missing in the xray folder next to varnel.exe.", ""},
        PreCheckCase{{"xray.exe", "tun2socks.exe", "geoip.dat", "geosite.dat", "wintun.dll"}, "", ""}));

// The result is the flag's state when the wait ends.
TEST(SleepWhileSet, ReturnsTheFlag) {
  std::atomic<bool> flag{false};
  EXPECT_FALSE(varnel::SleepWhileSet(flag, 60000));  // cleared: no wait at all
  flag = true;
  // A zero wait with the flag set returns true at once.
  EXPECT_TRUE(varnel::SleepWhileSet(flag, 0));
  EXPECT_TRUE(varnel::SleepWhileSet(flag, 30));
}

TEST(SleepWhileSet, ClearedFlagEndsALongWait) {
  std::atomic<bool> flag{true};
  // Clears the flag from another thread after 50 ms.
  std::thread clearer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    flag = false;
  });
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(varnel::SleepWhileSet(flag, 3600u * 1000u));
  // Generous: proves the wait was cut short, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(60));
  clearer.join();
}

TEST(SleepWhileSet, LongestWaitDoesNotWrap) {
  std::atomic<bool> flag{true};
  std::thread clearer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    flag = false;
  });
  // If the largest millisecond count overflowed into a short wait, the call would return true
  // while the flag was still set, and this check would fail.
  EXPECT_FALSE(varnel::SleepWhileSet(flag, UINT32_MAX));
  clearer.join();
}

TEST_F(VpnServiceTest, XrayQueryCommandLineAndOutcomes) {
  Install({"xray.exe"});
  auto service = Make();
  std::string output = "before";

  // The fake reports a time-out only for an 800 ms limit, so this case also pins the limit the
  // query uses.
  machine_.processes.SetCapturedHandler([](const std::string&, std::uint32_t timeout) {
    varnel::os::CapturedRun run;
    run.started = true;
    run.output = "partial";
    run.timed_out = timeout == 800;
    return run;
  });
  // A timed-out run returns false.
  EXPECT_FALSE(service->RunXrayCaptured("api statsquery -server=127.0.0.1:10086", &output));
  EXPECT_EQ(output, "partial");  // kept even though the query was cut off
  // The command line is the quoted Xray path, a space, then the arguments unchanged.
  EXPECT_EQ(machine_.processes.Commands().back(),
            "\"" + service->xray_path().string() + "\" api statsquery -server=127.0.0.1:10086");

  machine_.processes.SetCapturedHandler([](const std::string&, std::uint32_t) {
    varnel::os::CapturedRun run;
    run.started = true;
    // Output of 10000 bytes must come back whole.
    run.output = std::string(10000, 'x');
    return run;
  });
  EXPECT_TRUE(service->RunXrayCaptured("version", &output));
  EXPECT_EQ(output.size(), 10000u);

  machine_.processes.SetCapturedHandler(nullptr);  // cannot start
  output = "untouched";
  // When the process cannot start, output is not written.
  EXPECT_FALSE(service->RunXrayCaptured("version", &output));
  EXPECT_EQ(output, "untouched");
}

TEST_F(VpnServiceTest, XrayQueryWithoutXrayRunsNothing) {
  auto service = Make();
  std::string output = "untouched";
  // With no Xray executable found at construction, nothing is launched.
  EXPECT_FALSE(service->RunXrayCaptured("version", &output));
  EXPECT_EQ(output, "untouched");
  EXPECT_TRUE(machine_.processes.Commands().empty());
}

TEST_F(VpnServiceTest, TunnelAdapterListedFollowsTheAdapterTable) {
  auto service = Make();
  EXPECT_FALSE(service->IsTunnelAdapterListed());
  // The initial empty table gives false; once it lists an adapter named Varnel 2, the check
  // reports true.
  machine_.network.SetAdapters({{"Ethernet", 3, 1}, {"Varnel 2", 9, 2}});
  EXPECT_TRUE(service->IsTunnelAdapterListed());
}

}  // namespace
