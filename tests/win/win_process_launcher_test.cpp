/*
 * Tests the process launcher that SystemOs() exposes, using the stub xray.exe from the stubs
 * folder beside the test binary. Most tests write a configuration into a temporary folder, start
 * the stub with both streams piped, and wait for "started" on its stdout before checking anything.
 * They then look the child up by id in a process snapshot, open it again, end it, and check its
 * exit code, its pipes and which handles it inherited. The last tests cover a program that does
 * not exist and an id that cannot be opened.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "engine/os/system_os.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;
using varnel::os::LaunchRequest;
using varnel::wintest::ExeDir;
using varnel::wintest::WinTempDir;

namespace {

varnel::os::ProcessLauncher& Launcher() { return *varnel::os::SystemOs().processes; }

// The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative values;
// the tests use it to compare file names without regard to case.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Quoting the path keeps a space in ExeDir() from splitting the program name, e.g. C:\a
// b\stubs\xray.exe becomes "\"C:\a b\stubs\xray.exe\" " followed by args.
std::string XrayCommand(const std::string& args) {
  return "\"" + (ExeDir() / "stubs" / "xray.exe").string() + "\" " + args;
}

// Reads a pipe until `needle` shows up or the pipe ends.
std::string ReadUntil(varnel::os::OutputPipe& pipe, const std::string& needle) {
  std::string text;
  char buffer[4096];
  // Text builds up across reads, so a needle split over two reads is still found; a Read of 0 (the
  // pipe ended) returns what was read, and callers tell the two outcomes apart with find.
  while (text.find(needle) == std::string::npos) {
    const size_t n = pipe.Read(buffer, sizeof buffer);
    if (n == 0) break;
    text.append(buffer, n);
  }
  return text;
}

// The stand-in Xray running on a configuration in `dir`, both streams piped.
varnel::os::Launch StartPipedXray(const WinTempDir& dir, bool ends_with_us = false) {
  // The configuration must exist before Start, since the stub is handed its path on the command
  // line.
  std::ofstream(dir.path() / "run.json") << "{\"log\": {}}";
  LaunchRequest request;
  request.command_line = XrayCommand("-config \"" + (dir.path() / "run.json").string() + "\"");
  request.working_directory = dir.path();
  request.capture_output = true;
  request.ends_with_us = ends_with_us;
  return Launcher().Start(request);
}

TEST(WinProcessLauncher, AChildThatEndsWithUsGoesWithItsProcessObject) {
  WinTempDir dir;
  varnel::os::Launch launch = StartPipedXray(dir, true);
  ASSERT_TRUE(launch.process) << launch.error;
  EXPECT_NE(ReadUntil(*launch.stdout_pipe, "started").find("started"), std::string::npos) << "it runs";
  // The watcher is opened by id before the launcher's handle is dropped, so the wait can still see
  // the child's exit after reset.
  HANDLE watcher = OpenProcess(SYNCHRONIZE, FALSE, launch.process->Id());
  ASSERT_NE(watcher, nullptr) << GetLastError();
  launch.process.reset();  // its kill-on-close job closes, as at our own end
  EXPECT_EQ(WaitForSingleObject(watcher, 5000), static_cast<DWORD>(WAIT_OBJECT_0));
  CloseHandle(watcher);
}

TEST(WinProcessLauncher, RunningChildWithPipesCanBeFoundAndEnded) {
  WinTempDir dir;
  varnel::os::Launch launch = StartPipedXray(dir);
  ASSERT_TRUE(launch.process) << launch.error;
  ASSERT_TRUE(launch.stdout_pipe && launch.stderr_pipe);

  EXPECT_NE(ReadUntil(*launch.stdout_pipe, "started").find("started"), std::string::npos);
  EXPECT_TRUE(launch.process->IsAlive());
  EXPECT_FALSE(launch.process->ExitCode().has_value());

  const std::uint32_t id = launch.process->Id();
  const auto snapshot = Launcher().Snapshot();
  const auto entry = std::find_if(snapshot.begin(), snapshot.end(), [id](const auto& e) { return e.id == id; });
  ASSERT_NE(entry, snapshot.end());
  EXPECT_EQ(Lower(entry->exe_name), "xray.exe");
  // With its id, its start names it: not before this process's.
  EXPECT_GE(entry->creation_time, Launcher().CurrentProcessCreationTime());
  EXPECT_NE(Launcher().CurrentProcessCreationTime(), 0u);

  std::unique_ptr<varnel::os::Process> opened = Launcher().Open(id);
  ASSERT_TRUE(opened);
  const std::optional<std::string> image = opened->ImagePath();
  ASSERT_TRUE(image.has_value());
  EXPECT_EQ(Lower(*image), Lower((ExeDir() / "stubs" / "xray.exe").string()));

  opened->Terminate(0);
  EXPECT_TRUE(launch.process->WaitForExit(5000));
  EXPECT_FALSE(launch.process->IsAlive());
  EXPECT_EQ(launch.process->ExitCode(), std::optional<std::uint32_t>(0));
  // Both pipes end with the child.
  ReadUntil(*launch.stdout_pipe, "never printed");
  ReadUntil(*launch.stderr_pipe, "never printed");
}

TEST(WinProcessLauncher, AChildInheritsOnlyItsOwnPipes) {
  // An inheritable pipe of this process's, as another thread's launch would hold one.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE read_end = nullptr;
  HANDLE write_end = nullptr;
  ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inherit, 0));
  WinTempDir dir;
  varnel::os::Launch launch = StartPipedXray(dir);
  ASSERT_TRUE(launch.process) << launch.error;
  ReadUntil(*launch.stdout_pipe, "started");

  // Our write end closed, the pipe is broken at once: the running child has no copy.
  CloseHandle(write_end);
  DWORD available = 0;
  EXPECT_FALSE(PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr)) << "a child still holds it";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
  EXPECT_TRUE(launch.process->IsAlive());
  CloseHandle(read_end);
  launch.process->Terminate(0);
  EXPECT_TRUE(launch.process->WaitForExit(5000));
}

TEST(WinProcessLauncher, WorkingDirectoryAndExitCodeWithoutPipes) {
  WinTempDir dir;
  std::ofstream(dir.path() / "good.json") << "{}";
  std::ofstream(dir.path() / "bad.json") << "{,}";
  const struct {
    const char* file;
    std::uint32_t exit_code;
  } cases[] = {{"good.json", 0}, {"bad.json", 23}};
  for (const auto& c : cases) {
    LaunchRequest request;
    // The config is named relative to the folder, so it is found only if the child starts in
    // working_directory; the expected exit codes are the ones the stub returns.
    request.command_line = XrayCommand(std::string("run -test -config ") + c.file);  // relative
    request.working_directory = dir.path();
    varnel::os::Launch launch = Launcher().Start(request);
    ASSERT_TRUE(launch.process) << c.file;
    EXPECT_FALSE(launch.stdout_pipe);
    // UINT32_MAX is passed as the wait limit.
    EXPECT_TRUE(launch.process->WaitForExit(UINT32_MAX));
    EXPECT_EQ(launch.process->ExitCode(), std::optional<std::uint32_t>(c.exit_code)) << c.file;
  }
}

TEST(WinProcessLauncher, MissingProgramReportsTheSystemError) {
  LaunchRequest request;
  request.command_line = "\"" + (ExeDir() / "no_such_program.exe").string() + "\"";
  // Even with capture_output set, a failed start leaves no pipe and no process; error holds the
  // system's code.
  request.capture_output = true;
  varnel::os::Launch launch = Launcher().Start(request);
  EXPECT_FALSE(launch.process);
  EXPECT_EQ(launch.error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
  EXPECT_FALSE(launch.stdout_pipe);
}

TEST(WinProcessLauncher, EndedProcessCannotBeOpened) {
  // Open returns an empty pointer when no process with that id can be opened.
  EXPECT_FALSE(Launcher().Open(0xFFFFFFF0u));
}

}  // namespace
