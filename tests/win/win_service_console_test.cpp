// tunnel_service.exe as a process: console mode, the caller rule against client
// programs in and around its folder, and the switch that selects console mode.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cwctype>

#include "tests/win/win_child.h"
#include "tests/win/win_pipe_client.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;

namespace {

using ::testing::Contains;
using ::testing::Not;
using varnel::wintest::ExeDir;
using varnel::wintest::LogTail;
using varnel::wintest::RawPipe;
using varnel::wintest::RunChild;
using varnel::wintest::WinChild;

constexpr char kReject[] = "IPC reject: caller outside install directory";

std::wstring Quoted(const fs::path& path) { return L"\"" + path.wstring() + L"\""; }

// Console output in text mode ends its lines with CRLF.
std::string Lf(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// An installation: the service and a client beside it, a client in a subfolder and a
// client in the parent folder.
class ConsoleServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_ = dir_.path() / "Install";
    fs::create_directories(install_ / "sub");
    fs::copy_file(ExeDir() / "tunnel_service.exe", install_ / "tunnel_service.exe");
    for (const fs::path& folder : {install_, install_ / "sub", dir_.path()}) {
      fs::copy_file(ExeDir() / "varnelctl.exe", folder / "varnelctl.exe");
    }
  }

  // Starts the console service (by default the copy in the installation) and waits for
  // its prompt.
  std::unique_ptr<WinChild> StartConsole(fs::path folder = fs::path()) {
    if (folder.empty()) folder = install_;
    auto child = std::make_unique<WinChild>(Quoted(folder / "tunnel_service.exe") + L" --console",
                                            folder.wstring());
    EXPECT_TRUE(child->started());
    EXPECT_TRUE(child->WaitForOutput("Press Enter to stop...", 20000)) << child->Output();
    EXPECT_TRUE(varnel::wintest::WaitForPipe(5000));
    return child;
  }
  static void Finish(WinChild& child) {
    child.Write("\n");
    EXPECT_TRUE(child.Wait(20000));
    EXPECT_EQ(child.ExitCode(), 0u);
  }

  varnel::wintest::WinTempDir dir_;
  fs::path install_;
};

TEST_F(ConsoleServiceTest, BannerPromptAndEnterEndsIt) {
  LogTail log;
  auto service = StartConsole();
  Finish(*service);
  const std::string output = Lf(service->Output());
  EXPECT_EQ(output.find("Varnel tunnel service (console mode)\n"), 0u) << output;
  EXPECT_NE(output.find("Press Enter to stop...\n"), std::string::npos);
  EXPECT_THAT(log.Messages(), Contains("VarnelTunnel console mode"));
  EXPECT_FALSE(WaitNamedPipeW(varnel::ipc::kPipeNameW, 0));
}

TEST_F(ConsoleServiceTest, OnlyClientsBesideTheServiceAreServed) {
  auto service = StartConsole();
  struct Case {
    const char* name;
    fs::path client;
    bool served;
  };
  // Same folder named in other letter case: the same folder to Windows.
  std::wstring upper = install_.wstring();
  std::transform(upper.begin(), upper.end(), upper.begin(), [](wchar_t c) { return std::towupper(c); });
  const Case cases[] = {
      {"beside the service", install_ / "varnelctl.exe", true},
      {"beside, path in upper case", fs::path(upper) / "VARNELCTL.EXE", true},
      {"subfolder", install_ / "sub" / "varnelctl.exe", false},
      {"parent folder", dir_.path() / "varnelctl.exe", false},
  };
  for (const Case& c : cases) {
    LogTail log;
    auto result = RunChild(Quoted(c.client) + L" ping");
    result.output = Lf(result.output);
    if (c.served) {
      EXPECT_EQ(result.exit_code, 0u) << c.name << ": " << result.output;
      EXPECT_EQ(result.output, "OK\n") << c.name;
      EXPECT_THAT(log.Messages(), Not(Contains(kReject))) << c.name;
    } else {
      EXPECT_EQ(result.exit_code, 1u) << c.name;
      EXPECT_EQ(result.output, "varnelctl: Tunnel service IPC failed.\n") << c.name;
      EXPECT_THAT(log.Messages(), Contains(kReject)) << c.name;
      EXPECT_THAT(log.Messages(), Not(Contains("IPC server command 1 received"))) << c.name;
    }
  }
  Finish(*service);
}

TEST_F(ConsoleServiceTest, VarnelctlSessionAgainstTheConsoleService) {
  auto service = StartConsole();
  const fs::path ctl = install_ / "varnelctl.exe";
  auto status = RunChild(Quoted(ctl) + L" status");
  EXPECT_EQ(status.exit_code, 0u);
  EXPECT_EQ(Lf(status.output), "running=0 tunnel=0 up=0 down=0\n");
  auto stop = RunChild(Quoted(ctl) + L" stop");
  EXPECT_EQ(stop.exit_code, 0u);
  EXPECT_EQ(Lf(stop.output), "OK\n");
  // A console service is not installed with the service control manager, so a start
  // (which may have to start the service) is refused before the pipe.
  std::ofstream(install_ / "config.json") << "{}";
  auto start = RunChild(Quoted(ctl) + L" start " + Quoted(install_ / "config.json"));
  EXPECT_EQ(start.exit_code, 1u);
  EXPECT_EQ(Lf(start.output), "varnelctl: Varnel tunnel service is not installed. Reinstall Varnel.\n");
  Finish(*service);
}

TEST_F(ConsoleServiceTest, EnterEndsTheServerAfterTheCurrentExchange) {
  // The service beside this test program, so that this program may talk to it.
  auto service = StartConsole(ExeDir());
  RawPipe raw;
  ASSERT_TRUE(raw.Open());
  ASSERT_TRUE(raw.Write(varnel::test::U32(4)));
  service->Write("\n");
  EXPECT_FALSE(service->Wait(1500));  // still serving us
  ASSERT_TRUE(raw.Write(varnel::test::U32(0)));
  std::string reply;
  ASSERT_TRUE(raw.ReadReply(&reply));
  EXPECT_EQ(reply, "OK running=0 tunnel=0 up=0 down=0");
  EXPECT_TRUE(service->Wait(20000));
  EXPECT_EQ(service->ExitCode(), 0u);
}

TEST_F(ConsoleServiceTest, OnlyTheExactFirstArgumentSelectsConsoleMode) {
  // Anything else goes to the service control dispatcher, which refuses a program the
  // service control manager did not start. (Under Wine that refusal takes seconds, so
  // the cases run side by side.)
  const wchar_t* const cases[] = {L"", L" --CONSOLE", L" --console2", L" -console", L" x --console"};
  std::vector<std::unique_ptr<WinChild>> children;
  for (const wchar_t* args : cases) {
    children.push_back(std::make_unique<WinChild>(Quoted(install_ / "tunnel_service.exe") + args));
    children.back()->CloseInput();
  }
  for (size_t i = 0; i < children.size(); ++i) {
    const std::string name(cases[i], cases[i] + wcslen(cases[i]));
    ASSERT_TRUE(children[i]->Wait(60000)) << name << " did not end";
    EXPECT_EQ(children[i]->ExitCode(), static_cast<DWORD>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT)) << name;
    EXPECT_EQ(children[i]->Output().find("console mode"), std::string::npos) << name;
  }
}

}  // namespace
