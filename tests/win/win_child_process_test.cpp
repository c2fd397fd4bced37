// The tunnel's external programs for real, with the stand-ins from tests/stubs:
// launched without a window, their output pumped, validated, killed, and swept.
#include <windows.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>
#include <vector>

#include "engine/os/system_os.h"
#include "engine/os/win/restricted_token.h"
#include "engine/tunnel/child_launch.h"
#include "engine/tunnel/child_process.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using varnel::ChildProcess;
using varnel::wintest::ExeDir;
using varnel::wintest::LogTail;
using varnel::wintest::WinTempDir;

varnel::os::ProcessLauncher& Launcher() { return *varnel::os::SystemOs().processes; }
varnel::os::Paths& Paths() { return *varnel::os::SystemOs().paths; }
fs::path Stub(const char* name) { return ExeDir() / "stubs" / name; }

// Waits until the process has ended; its exit code then.
std::optional<std::uint32_t> EndedWith(varnel::os::Process& process, DWORD ms = 3000) {
  for (DWORD waited = 0; process.IsAlive(); waited += 20) {
    if (waited >= ms) return std::nullopt;
    Sleep(20);
  }
  return process.ExitCode();
}

bool LogContains(LogTail& log, const std::string& line, DWORD ms = 5000) {
  for (DWORD waited = 0;; waited += 50) {
    const auto lines = log.Messages();
    if (std::find(lines.begin(), lines.end(), line) != lines.end()) return true;
    if (waited >= ms) return false;
    Sleep(50);
  }
}

TEST(WinChildProcess, Tun2SocksRunsWithItsOutputInTheLogAndAKillEndsItAsFailed) {
  LogTail log;
  ChildProcess record;
  ASSERT_TRUE(varnel::StartTun2Socks(Launcher(), Stub("tun2socks.exe"), 10808, record));
  EXPECT_TRUE(LogContains(
      log, "[tun2socks stdout] tun2socks stub: device=tun://Varnel proxy=socks5://127.0.0.1:10808 loglevel=warning"));
  ASSERT_TRUE(record.IsAlive());
  std::unique_ptr<varnel::os::Process> watcher = Launcher().Open(*record.Id());
  ASSERT_NE(watcher, nullptr);
  record.Kill();
  EXPECT_FALSE(record.Present());
  EXPECT_EQ(EndedWith(*watcher), ChildProcess::kKilledExitCode);
}

TEST(WinChildProcess, XrayValidatesThenRunsAndAClosedRecordEndsIt) {
  WinTempDir dir;
  const fs::path good = dir.path() / "good.json";
  const fs::path bad = dir.path() / "bad.json";
  std::ofstream(good) << R"({"inbounds": [{"listen": "127.0.0.1", "port": 0, "protocol": "socks"}],)"
                      << R"( "outbounds": [{"protocol": "freedom"}]})";
  std::ofstream(bad) << "{ not json";
  std::atomic<bool> active{true};
  EXPECT_TRUE(varnel::ValidateXrayConfig(Launcher(), varnel::os::SteadyClock(), Stub("xray.exe"), good.string(), active));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(varnel::ValidateXrayConfig(Launcher(), varnel::os::SteadyClock(), Stub("xray.exe"), bad.string(), active));
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("VPN Service: Xray config validation failed (exit "));

  ChildProcess record;
  ASSERT_TRUE(varnel::StartXray(Launcher(), Stub("xray.exe"), good.string(), record));
  ASSERT_TRUE(record.IsAlive());
  std::unique_ptr<varnel::os::Process> watcher = Launcher().Open(*record.Id());
  ASSERT_NE(watcher, nullptr);
  const auto started = std::chrono::steady_clock::now();
  record.Close();  // xray does not end on its own: the grace time passes, then it is ended
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1400));
  EXPECT_EQ(EndedWith(*watcher), ChildProcess::kKilledExitCode);
}

// Xray's token: what it makes is its own to open again. Wine makes the token and starts
// the child with it, but keeps neither the restricting SIDs nor the dropped privileges
// (it reports none and the full set): those are the system's to enforce on Windows.
TEST(WinChildProcess, XraysTokenGivesWhatItMakesBackToItself) {
  DWORD error = 0;
  const varnel::os::win::UniqueHandle token = varnel::os::win::MakeWriteRestrictedToken(&error);
  ASSERT_TRUE(token.valid()) << error;
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenDefaultDacl, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  ASSERT_TRUE(GetTokenInformation(token.get(), TokenDefaultDacl, buffer.data(), size, &size));
  const ACL* acl = reinterpret_cast<TOKEN_DEFAULT_DACL*>(buffer.data())->DefaultDacl;
  ASSERT_NE(acl, nullptr);
  std::vector<std::string> granted;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(const_cast<ACL*>(acl), i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    EXPECT_EQ(allowed->Mask, static_cast<DWORD>(GENERIC_ALL));
    char* text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidA(const_cast<DWORD*>(&allowed->SidStart), &text));
    granted.push_back(text);
    LocalFree(text);
  }
  // SYSTEM, the administrators, the write-restricted SID.
  EXPECT_EQ(granted, (std::vector<std::string>{"S-1-5-18", "S-1-5-32-544", "S-1-5-33"}));
}

// An application installed under a folder named in another script still starts its
// programs: command lines go to the system as UTF-16.
TEST(WinChildProcess, AProgramInANonAsciiFolderStarts) {
  WinTempDir dir;
  const fs::path folder = dir.path() / L"\u041f\u0440\u043e\u0433\u0440\u0430\u043c\u043c\u0430";  // "Программа"
  fs::create_directories(folder);
  fs::copy_file(Stub("tun2socks.exe"), folder / "tun2socks.exe");
  LogTail log;
  ChildProcess record;
  ASSERT_TRUE(varnel::StartTun2Socks(Launcher(), folder / "tun2socks.exe", 1080, record));
  EXPECT_TRUE(LogContains(
      log, "[tun2socks stdout] tun2socks stub: device=tun://Varnel proxy=socks5://127.0.0.1:1080 loglevel=warning"));
  record.Kill();
}

// Copies from this program's folder end; a copy elsewhere and one that another living
// process started (as the service starts its own) survive.
TEST(WinChildProcess, StrayCopiesInTheProgramFolderEndOthersSurvive) {
  const std::string args = " -device tun://Varnel -proxy socks5://127.0.0.1:1";
  varnel::os::LaunchRequest request;
  request.command_line = "\"" + Stub("tun2socks.exe").string() + "\"" + args;
  varnel::os::Launch ours = Launcher().Start(request);
  ASSERT_NE(ours.process, nullptr);

  WinTempDir elsewhere;
  fs::copy_file(Stub("tun2socks.exe"), elsewhere.path() / "tun2socks.exe");
  request.command_line = "\"" + (elsewhere.path() / "tun2socks.exe").string() + "\"" + args;
  varnel::os::Launch bystander = Launcher().Start(request);
  ASSERT_NE(bystander.process, nullptr);

  request.command_line = "cmd.exe /c \"\"" + Stub("tun2socks.exe").string() + "\"" + args + "\"";
  varnel::os::Launch shell = Launcher().Start(request);
  ASSERT_NE(shell.process, nullptr);
  std::uint32_t grandchild = 0;
  for (int i = 0; i < 100 && grandchild == 0; ++i) {
    for (const auto& entry : Launcher().Snapshot()) {
      if (entry.parent_id == shell.process->Id() && entry.exe_name == "tun2socks.exe") grandchild = entry.id;
    }
    if (grandchild == 0) Sleep(50);
  }
  ASSERT_NE(grandchild, 0u) << "cmd.exe did not start the stand-in";
  std::unique_ptr<varnel::os::Process> theirs = Launcher().Open(grandchild);
  ASSERT_NE(theirs, nullptr);

  varnel::KillStaleChildren(Launcher(), Paths());
  EXPECT_EQ(EndedWith(*ours.process), ChildProcess::kKilledExitCode);
  Sleep(200);
  EXPECT_TRUE(bystander.process->IsAlive());
  EXPECT_TRUE(theirs->IsAlive());

  bystander.process->Terminate(1);
  theirs->Terminate(1);
  shell.process->Terminate(1);
  EndedWith(*bystander.process);
  EndedWith(*theirs);
}

}  // namespace
