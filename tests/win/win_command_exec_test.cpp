#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine/support/command_exec.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;
using varnel::RunHiddenCommand;
using varnel::wintest::LogTail;

namespace {

using Lines = std::vector<std::string>;

// Unquoted on purpose: "cmd /C" strips the outer quotes of a line that starts with one.
std::string ToolCommand(int sleep_ms, const fs::path& marker) {
  return (varnel::wintest::ExeDir() / "sleep_then_touch.exe").string() + " " +
         std::to_string(sleep_ms) + " " + marker.string();
}

TEST(WinRunHiddenCommand, ExitCodesThroughTheRealInterpreter) {
  const struct {
    const char* command;
    bool log_failure;
    bool expected;
    Lines log;
  } cases[] = {
      {"exit 0", true, true, {}},
      {"exit 3", true, false, {"CMD exit=3: exit 3"}},
      {"exit 3", false, false, {}},
      {"no_such_tool_varnel /x", true, false, {"CMD exit=9009: no_such_tool_varnel /x"}},
  };
  for (const auto& c : cases) {
    LogTail tail;
    EXPECT_EQ(RunHiddenCommand(c.command, 10000, c.log_failure), c.expected) << c.command;
    EXPECT_EQ(tail.Messages(), c.log) << c.command;
  }
}

// The elevated in-process engine runs in whatever folder the application was started
// from: a route.bat a user left there must not run instead of the system's route.
TEST(WinRunHiddenCommand, ToolsComeFromTheSystemFolderNotTheCurrentOne) {
  varnel::wintest::WinTempDir dir;
  const fs::path planted = dir.path() / "planted.txt";
  std::ofstream(dir.path() / "route.bat") << "@echo x> \"" << planted.string() << "\"\r\n@exit 77\r\n";
  wchar_t saved[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, saved), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(dir.path().wstring().c_str()));
  RunHiddenCommand("route print", 10000, false);
  SetCurrentDirectoryW(saved);
  EXPECT_FALSE(fs::exists(planted));
}

TEST(WinRunHiddenCommand, TimeOutEndsTheToolTheInterpreterStarted) {
  varnel::wintest::WinTempDir dir;
  const fs::path marker = dir.path() / "landed.txt";
  const std::string command = ToolCommand(3000, marker);
  LogTail tail;
  EXPECT_FALSE(RunHiddenCommand(command, 500, true));
  EXPECT_EQ(tail.Messages(), (Lines{"CMD timeout: " + command, "CMD exit=1: " + command}));
  // Had only cmd.exe been ended, the tool would create its file after 3 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(4000));
  EXPECT_FALSE(fs::exists(marker));
}

TEST(WinRunHiddenCommand, ToolThatFinishesInTimeCompletes) {
  varnel::wintest::WinTempDir dir;
  const fs::path marker = dir.path() / "landed.txt";
  const std::string command = ToolCommand(10, marker);
  EXPECT_TRUE(RunHiddenCommand(command, 10000, true));
  EXPECT_TRUE(fs::exists(marker));
}

// Command lines are UTF-8 and reach the interpreter as UTF-16: names in any language
// (an adapter called "Ethernet" on a Russian or Japanese Windows is not) stay intact.
TEST(WinRunHiddenCommand, NonAsciiTextReachesTheInterpreterIntact) {
  varnel::wintest::WinTempDir dir;
  const std::wstring name = L"\u0421\u0435\u0442\u044c \u30c6\u30b9\u30c8";  // "Сеть テスト"
  const fs::path folder = dir.path() / name;
  std::string utf8;
  for (wchar_t c : folder.wstring()) {
    if (c < 0x80) {
      utf8 += static_cast<char>(c);
    } else if (c < 0x800) {
      utf8 += static_cast<char>(0xC0 | (c >> 6));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | (c >> 12));
      utf8 += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  EXPECT_TRUE(RunHiddenCommand("cmd.exe /C mkdir \"" + utf8 + "\"", 10000, true));
  EXPECT_TRUE(fs::is_directory(folder));
}

TEST(WinRunHiddenCommand, StartFailureIsAlwaysReported) {
  const std::string command(40000, 'x');  // longer than any command line may be
  LogTail tail;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(RunHiddenCommand(command, 1000, false));
  const std::string err = testing::internal::GetCapturedStderr();
  const Lines log = tail.Messages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("CMD spawn fail (", 0), 0u);
  EXPECT_NE(log[0].find("): xxxx"), std::string::npos);
  EXPECT_EQ(err.rfind("RunHiddenCommand failed (", 0), 0u) << err.substr(0, 80);
}

}  // namespace
