// The simulated machine's clock: time stands still while anything can still run, so
// a session's report does not depend on how busy the host is.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "tests/sim/scenario.h"
#include "tests/sim/virtual_clock.h"

extern char** environ;

namespace varnel::sim {
namespace {

TEST(VirtualClock, StandsStillWhileAThreadRunsAndWakesSleepersAtTheirMoments) {
  VirtualClock clock;
  std::atomic<std::uint64_t> woke_at{0};
  std::thread sleeper([&] {
    clock.SleepMs(100);
    woke_at.store(clock.NowMs());
  });
  // Real work without a wait: however long it takes, no engine time passes.
  volatile std::uint64_t sum = 0;
  for (std::uint64_t i = 0; i < 20000000; ++i) sum = sum + i;
  EXPECT_EQ(clock.NowMs(), 0u);
  clock.SleepMs(30);
  EXPECT_EQ(clock.NowMs(), 30u);
  clock.SleepMs(200);
  EXPECT_EQ(clock.NowMs(), 230u);
  sleeper.join();
  EXPECT_EQ(woke_at.load(), 100u);
}

TEST(VirtualClock, AWaitOnAConditionEndsAtItsLimitOrWhenTheConditionHolds) {
  VirtualClock clock;
  std::mutex mutex;
  std::condition_variable cv;
  bool ready = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_FALSE(clock.WaitFor(lock, cv, 250, [&] { return ready; }));
  }
  EXPECT_EQ(clock.NowMs(), 250u);

  std::thread setter([&] {
    clock.SleepMs(40);
    std::lock_guard<std::mutex> lock(mutex);
    ready = true;
    cv.notify_all();
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    EXPECT_TRUE(clock.WaitFor(lock, cv, 1000, [&] { return ready; }));
  }
  EXPECT_EQ(clock.NowMs(), 290u);
  setter.join();
}

// Two programs that keep both cores busy until the object goes.
class BusyHost {
 public:
  BusyHost() {
    for (int i = 0; i < 2; ++i) {
      pid_t pid = 0;
      char sh[] = "/bin/sh", flag[] = "-c", loop[] = "while :; do :; done";
      char* argv[] = {sh, flag, loop, nullptr};
      if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
    }
  }
  ~BusyHost() {
    for (pid_t pid : pids_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  BusyHost(const BusyHost&) = delete;
  BusyHost& operator=(const BusyHost&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// The report without the run's own temporary folder and the configuration file's
// stamp (the wall clock's, as the engine names it). Threads that act at the same
// moment (the stop and its resolver restore) may take turns either way: the lines and
// commands are compared as sets, every time exactly.
std::string Comparable(const ScenarioReport& report) {
  nlohmann::json json = ReportToJson(report);
  for (const char* field : {"log", "commands"}) {
    std::vector<std::string> lines = json[field].get<std::vector<std::string>>();
    std::sort(lines.begin(), lines.end());
    json[field] = lines;
  }
  const std::string text = std::regex_replace(json.dump(1), std::regex("varnel-test-[0-9]+-[0-9]+"), "TMP");
  return std::regex_replace(text, std::regex("vpn_config_[0-9]+"), "vpn_config_N");
}

TEST(VirtualClock, TheExampleSessionReportsTheSameOnAnIdleAndABusyHost) {
  const std::string folder = VARNEL_SOURCE_DIR "/tests/sim/scenarios";
  std::ifstream in(folder + "/home_wifi.json");
  const nlohmann::json scenario = nlohmann::json::parse(in);
  const ScenarioReport idle = RunScenario(scenario, folder);
  ASSERT_TRUE(idle.connected);
  std::string busy;
  {
    BusyHost load;
    busy = Comparable(RunScenario(scenario, folder));
  }
  EXPECT_EQ(Comparable(idle), busy);
}

}  // namespace
}  // namespace varnel::sim
