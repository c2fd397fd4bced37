// The tunnel's external programs: records, output pumps, launches, validation and the
// sweep of stray copies, against the simulated machine.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <thread>

#include "engine/tunnel/child_launch.h"
#include "engine/tunnel/child_process.h"
#include "engine/tunnel/output_pumps.h"
#include "tests/sim/sim_machine.h"
#include "tests/support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using varnel::ChildProcess;
using varnel::sim::SimLaunchPlan;
using varnel::sim::SimProcessState;

// Chunks as a child's pipe hands them out, then the end of the stream.
class ChunkPipe : public varnel::os::OutputPipe {
 public:
  explicit ChunkPipe(std::deque<std::string> chunks) : chunks_(std::move(chunks)) {}
  // Each call hands out exactly one chunk, cut to capacity; any part of a chunk longer than
  // capacity is dropped rather than kept for the next call. Returning 0 once the deque is empty is
  // what the pumps read as end of stream.
  std::size_t Read(char* buffer, std::size_t capacity) override {
    if (chunks_.empty()) return 0;
    const std::string chunk = chunks_.front();
    chunks_.pop_front();
    const std::size_t n = std::min(capacity, chunk.size());
    std::copy(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n), buffer);
    return n;
  }

 private:
  std::deque<std::string> chunks_;
};

// Wraps the chunks as the owning pipe pointer the pump functions take.
std::unique_ptr<varnel::os::OutputPipe> Pipe(std::deque<std::string> chunks) {
  return std::make_unique<ChunkPipe>(std::move(chunks));
}

// Traced: "first line\r\n" loses both trailing characters; "\n\r\n" is nothing but line breaks, so
// it yields no line at all; "two\nlines\n" keeps its inner break; "no end" gains a newline on
// standard error.
TEST(OutputPumps, Tun2SocksChunksLoseTheirTrailingLineBreaksOnly) {
  varnel::test::LogCapture log;
  // Log capture starts first, then standard error, because the pump writes to both.
  testing::internal::CaptureStderr();
  varnel::PumpTun2SocksOutput(Pipe({"first line\r\n", "\n\r\n", "two\nlines\n", "no end"}), "stderr");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Tun2Socks stderr] first line\n[Tun2Socks stderr] two\nlines\n[Tun2Socks stderr] no end\n");
  // In the log a break inside a chunk is written escaped: the child's text never makes a line of its own.
  EXPECT_THAT(log.Messages(), ElementsAre("[tun2socks stderr] first line", "[tun2socks stderr] two\\nlines",
                                          "[tun2socks stderr] no end"));
}

// Each chunk is written with its prefix and no added newline. The 8-byte chunk holds a NUL after
// "cut", and the expected text stops there. Nothing reaches the log.
TEST(OutputPumps, XrayChunksGoToStandardErrorOnlyAsTheyCame) {
  varnel::test::LogCapture log;
  testing::internal::CaptureStderr();
  varnel::PumpXrayOutput(Pipe({"started\n", std::string("cut\0here", 8)}), "stdout");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Xray stdout] started\n[Xray stdout] cut");
  EXPECT_THAT(log.Messages(), IsEmpty());
  // Passing no pipe must return without writing or crashing.
  varnel::PumpXrayOutput(nullptr, "stdout");  // no pipe: nothing to do
}

class ChildProcessTest : public ::testing::Test {
 protected:
  // Starts a simulated child and hands back its process object; the default command line is a
  // quoted xray path.
  std::unique_ptr<varnel::os::Process> Launch(const std::string& command = "\"C:\\app\\xray\\xray.exe\"") {
    varnel::os::LaunchRequest request;
    request.command_line = command;
    return machine_.processes.Start(request).process;
  }
  // Dereferences the lookup, so it is only for ids the simulation knows. It returns a copy: a
  // snapshot taken when called.
  SimProcessState State(std::uint32_t id) { return *machine_.processes.FindProcess(id); }

  varnel::sim::SimMachine machine_;
};

// With nothing held, Kill and Close do nothing and Id is an empty optional.
TEST_F(ChildProcessTest, AnEmptyRecordIsNotAliveAndIgnoresKills) {
  ChildProcess record;
  EXPECT_FALSE(record.IsAlive());
  EXPECT_FALSE(record.Present());
  record.Kill();
  record.Close();
  EXPECT_FALSE(record.Id());
}

TEST_F(ChildProcessTest, KillEndsTheChildAsFailedAndEmptiesTheRecord) {
  ChildProcess record;
  record.Replace(Launch());
  // The id is read before Kill, since the emptied record no longer has one.
  const std::uint32_t id = *record.Id();
  EXPECT_TRUE(record.IsAlive());
  record.Kill();
  EXPECT_FALSE(record.Present());
  EXPECT_FALSE(State(id).alive);
  EXPECT_EQ(State(id).exit_code, ChildProcess::kKilledExitCode);
}

// The helper thread ends the first child after 50 ms, inside the grace time Replace waits. Exit
// code 0, not the killed code, shows it was left to finish.
TEST_F(ChildProcessTest, ReplacingALiveChildGivesItTimeThenEndsIt) {
  ChildProcess record;
  record.Replace(Launch());
  const std::uint32_t first = *record.Id();
  // The first child ends on its own during the grace time: it is not terminated.
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    machine_.processes.EndProcess(first, 0);
  });
  record.Replace(Launch());
  ends.join();
  EXPECT_EQ(State(first).exit_code, 0u);
  EXPECT_NE(*record.Id(), first);

  // One that does not end within the grace time is terminated.
  const std::uint32_t second = *record.Id();
  const auto started = std::chrono::steady_clock::now();
  // A child that never ends makes Close wait at least kCloseWaitMs before killing it.
  record.Close();
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(ChildProcess::kCloseWaitMs));
  EXPECT_EQ(State(second).exit_code, ChildProcess::kKilledExitCode);
}

// The monitor reads a record while a stop kills it and a launch replaces it.
TEST_F(ChildProcessTest, ReadsKillsAndReplacementsMayMeet) {
  // Passes if the concurrent reads, kills and replacements neither crash nor deadlock; no state is
  // checked.
  ChildProcess record;
  std::atomic<bool> done{false};
  std::thread monitor([&] {
    while (!done) {
      record.IsAlive();
      record.Id();
    }
  });
  for (int i = 0; i < 200; ++i) {
    auto process = Launch();
    // Ending the child first keeps each of the 200 replacements from spending the grace time.
    machine_.processes.EndProcess(process->Id(), 0);  // replacement does not wait
    record.Replace(std::move(process));
    // Every other round kills, so Replace meets both an emptied record and one still holding an
    // ended child.
    if (i % 2 == 0) record.Kill();
  }
  done = true;
  monitor.join();
}

class ChildLaunchTest : public ChildProcessTest {
 protected:
  // The sweep and launches judge paths against this program folder.
  void SetUp() override { machine_.paths.exe_dir = std::filesystem::path("C:\\app"); }
  // Ends the standard error capture and returns its text; every CaptureStderr here must be paired
  // with one call.
  std::string Err() { return testing::internal::GetCapturedStderr(); }

  // Forward slashes: a folder separator on both systems.
  const std::filesystem::path xray_ = "C:/app/xray/xray.exe";
  const std::filesystem::path tun2socks_ = "C:/app/xray/tun2socks.exe";
  // Passed to validation; clearing it tells a running validation to stop.
  std::atomic<bool> active_{true};
};

TEST_F(ChildLaunchTest, XrayStartsInItsFolderWithItsOutputPiped) {
  ChildProcess record;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(varnel::StartXray(machine_.processes, xray_, "C:\\Temp\\vpn_config_1.json", record));
  // Read only to end the capture; the launch messages are not checked here.
  Err();
  const SimProcessState child = State(*record.Id());
  // The program path is quoted as given, followed by -config and the quoted configuration path.
  EXPECT_EQ(child.command_line, "\"C:/app/xray/xray.exe\" -config \"C:\\Temp\\vpn_config_1.json\"");
  EXPECT_EQ(child.working_directory, std::filesystem::path("C:/app/xray"));
  EXPECT_TRUE(child.capture_output);
  // The configuration is any user's text: what it names, Xray must not write as us.
  EXPECT_TRUE(child.write_restricted);
  record.Kill();
}

TEST_F(ChildLaunchTest, Tun2SocksCommandAndItsLines) {
  ChildProcess record;
  // Only the stdout pipe fails; the launch itself still succeeds.
  machine_.processes.SetLaunchHandler([](const varnel::os::LaunchRequest&) {
    SimLaunchPlan plan;
    plan.stdout_pipe_fails = true;  // that stream then goes to our own handle
    return plan;
  });
  testing::internal::CaptureStderr();
  ASSERT_TRUE(varnel::StartTun2Socks(machine_.processes, tun2socks_, 10808, record));
  const std::string err = Err();
  const std::string command =
      "\"C:/app/xray/tun2socks.exe\" -device tun://Varnel -proxy socks5://127.0.0.1:10808 -loglevel warning";
  EXPECT_EQ(State(*record.Id()).command_line, command);
  EXPECT_FALSE(State(*record.Id()).write_restricted);  // Wintun needs the service's rights
  // Order matters: the command is announced, the pipe failure reported, then success with the
  // child's id.
  EXPECT_EQ(err, "VPN Service: Starting Tun2Socks with command: " + command +
                     "\nVPN Service: Failed to create stdout pipe\nVPN Service: Tun2Socks process started "
                     "successfully (PID: " +
                     std::to_string(*record.Id()) + ")\n");
  record.Kill();
}

TEST_F(ChildLaunchTest, ALaunchThatFailsLeavesAnEmptyRecord) {
  ChildProcess record;
  // Every launch fails with error 740. Both starts return false, and only the Tun2Socks messages
  // at the end of the text are checked.
  machine_.processes.SetLaunchHandler([](const varnel::os::LaunchRequest&) {
    SimLaunchPlan plan;
    plan.fail = true;
    plan.error = 740;
    return plan;
  });
  testing::internal::CaptureStderr();
  EXPECT_FALSE(varnel::StartXray(machine_.processes, xray_, "c.json", record));
  EXPECT_FALSE(varnel::StartTun2Socks(machine_.processes, tun2socks_, 1080, record));
  EXPECT_THAT(Err(), ::testing::EndsWith("VPN Service: Failed to launch tun2socks. Error code: 740\n"
                                         "VPN Service: Make sure the application is running as Administrator!\n"));
  // Neither failed start leaves anything in the record.
  EXPECT_FALSE(record.Present());
}

// One row: the plan the simulation follows, the expected verdict, and the exact standard error and
// log output.
struct ValidationCase {
  const char* name;
  SimLaunchPlan plan;
  bool accepted;
  const char* err;
  std::vector<std::string> log;
};

TEST_F(ChildLaunchTest, ValidationVerdicts) {
  SimLaunchPlan accepts;
  accepts.exits_with = 0;
  SimLaunchPlan refuses;
  refuses.exits_with = 23;
  SimLaunchPlan missing;
  missing.fail = true;
  const ValidationCase cases[] = {
      {"accepted", accepts, true, "", {}},
      {"refused", refuses, false, "VPN Service: Xray config validation failed (exit 23)\n",
       {"Xray config validation failed (exit 23)"}},
      {"not created", missing, false, "VPN Service: Could not run xray config validation\n", {}},
  };
  for (const ValidationCase& c : cases) {
    varnel::test::LogCapture log;
    // The handler holds c by reference. It is valid because the handler is replaced in each round
    // before that row goes out of scope.
    machine_.processes.SetLaunchHandler([&](const varnel::os::LaunchRequest&) { return c.plan; });
    testing::internal::CaptureStderr();
    EXPECT_EQ(varnel::ValidateXrayConfig(machine_.processes, machine_.os.Time(), xray_, "C:\\t\\c.json", active_),
              c.accepted)
        << c.name;
    EXPECT_EQ(Err(), c.err) << c.name;
    EXPECT_EQ(log.Messages(), c.log) << c.name;
  }
  // The first command came from the "accepted" row; validation uses "run -test" before -config.
  EXPECT_EQ(machine_.processes.Commands().front(), "\"C:/app/xray/xray.exe\" run -test -config \"C:\\t\\c.json\"");
  // Each validation child, whatever its verdict, ran with restricted write rights.
  for (const SimProcessState& p : machine_.processes.Processes()) EXPECT_TRUE(p.write_restricted) << p.command_line;
  // An empty program path gives false.
  EXPECT_FALSE(varnel::ValidateXrayConfig(machine_.processes, machine_.os.Time(), "", "c.json", active_));
}

// A validation that hangs must not keep a stop waiting: it ends with the session.
TEST_F(ChildLaunchTest, AStopEndsAValidationStillRunning) {
  // No launch handler is set, so the validation child keeps running until the cleared flag makes
  // validation kill it.
  std::thread stop([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    active_ = false;
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(varnel::ValidateXrayConfig(machine_.processes, machine_.os.Time(), xray_, "c.json", active_));
  stop.join();
  // Two seconds bounds how long the stop may wait, far less than a hanging check would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  const auto processes = machine_.processes.Processes();
  ASSERT_EQ(processes.size(), 1u);
  EXPECT_FALSE(processes[0].alive);
  // The killed exit code is not 0, so this child's end is not read as an accepted configuration.
  EXPECT_EQ(processes[0].exit_code, ChildProcess::kKilledExitCode);  // not read as accepted
}

TEST_F(ChildLaunchTest, StrayCopiesUnderTheProgramFolderEnd) {
  // Children whose parent id is 500 count as this program's own.
  machine_.processes.self_id = 500;
  // A living process whose children the sweep must leave alone; its id is read back after adding.
  machine_.processes.AddProcess({0, 0, "explorer.exe", "C:\\Windows\\explorer.exe"});
  const std::uint32_t living_parent = machine_.processes.Processes().back().id;
  struct Stray {
    const char* name;
    std::uint32_t parent;
    const char* exe;
    const char* image;
    bool ends;
  };
  // The rows show the rules. Path and name compare without case. The folder must match whole
  // components, so C:\apple is not under C:\app. Only the two helper programs are ended. The
  // parent must be dead or us. A parent id reused by a later process still counts as dead.
  const Stray strays[] = {
      {"orphan in the xray folder", 77, "xray.exe", "C:\\App\\Xray\\xray.exe", true},
      {"orphan tun2socks, name in capitals", 77, "TUN2SOCKS.EXE", "c:\\app\\xray\\tun2socks.exe", true},
      {"our own child", 500, "xray.exe", "C:\\app\\xray\\xray.exe", true},
      {"another product's copy", 77, "xray.exe", "C:\\Other\\xray.exe", false},
      {"a folder that only starts like ours", 77, "xray.exe", "C:\\apple\\xray.exe", false},
      {"another living process's child (the service's)", living_parent, "xray.exe", "C:\\app\\xray\\xray.exe", false},
      {"another program in our folder", 77, "varnel.exe", "C:\\app\\varnel.exe", false},
      {"its parent died and a later process got its id", 888, "xray.exe", "C:\\app\\xray\\xray.exe", true},
  };
  std::vector<std::uint32_t> ids;
  for (const Stray& s : strays) {
    SimProcessState state;
    state.parent_id = s.parent;
    state.exe_name = s.exe;
    state.image_path = s.image;
    ids.push_back(machine_.processes.AddProcess(state));
  }
  // Added after every stray, so it started later than them; matching its id does not make it their
  // parent.
  SimProcessState reused;  // started after the children above, with a dead parent's id
  reused.id = 888;
  reused.exe_name = "notepad.exe";
  machine_.processes.AddProcess(reused);
  varnel::KillStaleChildren(machine_.processes, machine_.paths);
  for (size_t i = 0; i < ids.size(); ++i) {
    // A row's ends flag must equal the process no longer being alive after the sweep.
    EXPECT_EQ(!State(ids[i]).alive, strays[i].ends) << strays[i].name;
  }
}

}  // namespace
