/*
 * Checks how RunHiddenCommand turns each kind of process outcome into its return value, its tunnel
 * log lines and its standard error text. A fake command runner returns the outcome named by each
 * case. Log lines are read back from SystemMachine(), whose program data folder points at this
 * test's temporary folder. A non-zero exit, a timeout and a failed start all return false.
 */
#include "engine/support/command_exec.h"

#include <gtest/gtest.h>

#include "tests/sim/log_reader.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace {

using varnel::os::HiddenRunResult;
using varnel::sim::SystemMachine;

HiddenRunResult Exited(std::uint32_t code) {
  HiddenRunResult r;
  r.started = true;
  r.exit_code = code;
  return r;
}

// Started but timed out: the TimeoutLogsTwice case expects the second log line to say exit=1, not
// this result's exit_code.
HiddenRunResult TimedOut() {
  HiddenRunResult r;
  r.started = true;
  r.timed_out = true;
  r.exit_code = 259;  // still active when the wait gave up
  return r;
}

// Only start_error is set: the spawn-failure case expects that number in both the log line and the
// standard error line.
HiddenRunResult NotStarted(std::uint32_t error) {
  HiddenRunResult r;
  r.start_error = error;
  return r;
}

// log_failure is passed as the last argument to RunHiddenCommand; it silences the exit line only,
// never the timeout or spawn-failure lines.
struct RunCase {
  const char* name;
  HiddenRunResult outcome;
  bool log_failure;
  bool expected;
  std::vector<std::string> log;     // expected log messages
  std::string stderr_text;          // expected standard error
};

class RunHiddenCommandTest : public ::testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    SystemMachine().paths.program_data = dir_.path();
    machine_.paths.program_data = dir_.path();
  }
  varnel::sim::TempDir dir_;
  varnel::sim::SimMachine machine_;
};

TEST_P(RunHiddenCommandTest, ResultLogAndStandardError) {
  const RunCase& c = GetParam();
  // Every command gets the same outcome, whatever its text.
  machine_.commands.SetHandler([&](const std::string&) { return c.outcome; });

  testing::internal::CaptureStderr();
  const bool ok = varnel::RunHiddenCommand(machine_.commands, "route DELETE 1.2.3.4", 1500, c.log_failure);
  const std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(ok, c.expected);
  // Exactly one command is run, wrapped as "cmd.exe /C " plus the given text.
  EXPECT_EQ(machine_.commands.Commands(), std::vector<std::string>{"cmd.exe /C route DELETE 1.2.3.4"});
  EXPECT_EQ(varnel::sim::TunnelLogMessages(SystemMachine()), c.log);
  EXPECT_EQ(err, c.stderr_text);
}

// Each case's name field becomes its test's suffix; 0xC0000005 must log as 3221225477, that is
// unsigned.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, RunHiddenCommandTest,
    ::testing::Values(
        RunCase{"Success", Exited(0), true, true, {}, ""},
        RunCase{"FailureLogged", Exited(1), true, false, {"CMD exit=1: route DELETE 1.2.3.4"}, ""},
        RunCase{"FailureQuiet", Exited(1), false, false, {}, ""},
        RunCase{"UnknownCommand", Exited(9009), true, false, {"CMD exit=9009: route DELETE 1.2.3.4"}, ""},
        RunCase{"ExitCodeIsUnsigned", Exited(0xC0000005u), true, false,
                {"CMD exit=3221225477: route DELETE 1.2.3.4"}, ""},
        RunCase{"TimeoutLogsTwice", TimedOut(), true, false,
                {"CMD timeout: route DELETE 1.2.3.4", "CMD exit=1: route DELETE 1.2.3.4"}, ""},
        RunCase{"TimeoutQuietStillSaysTimeout", TimedOut(), false, false,
                {"CMD timeout: route DELETE 1.2.3.4"}, ""},
        RunCase{"SpawnFailureAlwaysReported", NotStarted(2), false, false,
                {"CMD spawn fail (2): route DELETE 1.2.3.4"},
                "RunHiddenCommand failed (2): route DELETE 1.2.3.4\n"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
