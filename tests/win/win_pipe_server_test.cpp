// The real pipe server in this process, with real clients: the test program lies in
// its own directory, so the caller rule admits it.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/os/win/unique_handle.h"
#include "ipc/command.h"
#include "plugin/core/vpn_ipc_client.h"
#include "service/win/pipe_server_win.h"
#include "tests/win/win_child.h"
#include "tests/win/win_pipe_client.h"
#include "tests/win/win_pipe_server_fixture.h"
#include "tests/win/win_test_util.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using varnel::ipc::VpnIpcClient;
using varnel::os::win::UniqueHandle;
using varnel::wintest::LogTail;
using varnel::wintest::RawPipe;

using WinPipeServerTest = varnel::wintest::PipeServerFixture;

TEST_F(WinPipeServerTest, AnswersEveryCommandOverTheRealPipe) {
  LogTail log;
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  varnel::ipc::StatusPayload status;
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_FALSE(status.running);
  EXPECT_FALSE(status.tunnelReady);
  EXPECT_TRUE(VpnIpcClient::Stop(&error)) << error;

  RawPipe raw;
  ASSERT_TRUE(raw.Open());
  EXPECT_EQ(raw.Exchange(9, "x"), "ERR:Unknown command.");
  RawPipe empty_start;
  ASSERT_TRUE(empty_start.Open());
  EXPECT_EQ(empty_start.Exchange(2, ""), "ERR:Missing VPN config.");

  const auto lines = log.Messages();
  EXPECT_THAT(lines, Contains("IPC server command 1 received"));
  EXPECT_THAT(lines, Contains("IPC ping"));
  EXPECT_THAT(lines, Contains("IPC stop"));
  EXPECT_THAT(lines, Contains("IPC server command 9 received"));
  EXPECT_THAT(lines, Contains("IPC start failed: missing config"));
  EXPECT_THAT(lines, Contains("IPC client status ok"));
}

// Who may end a session is decided on the caller's token: it must be readable.
TEST(WinCallerIdentity, TheProcessTokensUserIsRead) {
  const varnel::service::CallerIdentity me = varnel::service::ReadCallerIdentity(GetCurrentProcess());
  EXPECT_EQ(me.user.rfind("S-1-5-", 0), 0u) << me.user;
  EXPECT_FALSE(me.system);
}

TEST_F(WinPipeServerTest, MalformedFramesAreDroppedAndTheServerServesOn) {
  struct Case {
    const char* name;
    std::string bytes;  // written, then the client stops writing
    bool half_close;    // close our end instead of waiting for a reply
  };
  const std::string over_limit = varnel::test::U32(2) + varnel::test::U32(0x1000001) + "0\n{}";
  const Case cases[] = {
      {"nothing", "", true},
      {"short header", std::string("\x04\x00", 2), true},
      {"body shorter than declared", varnel::test::U32(2) + varnel::test::U32(100) + "0\n{}", true},
      {"declared length over the limit", over_limit, false},
  };
  for (const Case& c : cases) {
    {
      RawPipe raw;
      ASSERT_TRUE(raw.Open()) << c.name;
      ASSERT_TRUE(raw.Write(c.bytes)) << c.name;
      if (!c.half_close) {
        // The server gives up without a reply and disconnects.
        std::string reply;
        EXPECT_FALSE(raw.ReadReply(&reply)) << c.name << ": " << reply;
      }
    }
    std::string error;
    EXPECT_TRUE(VpnIpcClient::Ping(&error)) << c.name << ": " << error;
  }
}

TEST_F(WinPipeServerTest, ALargestFrameIsReadWhole) {
  LogTail log;
  const std::string payload = "1\n{\"k\": \"" + std::string(varnel::ipc::kMaxFrameBytes - 11, 'x') + "\"}";
  ASSERT_EQ(payload.size(), varnel::ipc::kMaxFrameBytes);
  RawPipe raw;
  ASSERT_TRUE(raw.Open());
  const std::string reply = raw.Exchange(2, payload);
  // Proxy mode is not available in this build yet: the engine's refusal comes back.
  EXPECT_EQ(reply.rfind("ERR:", 0), 0u) << reply;
  EXPECT_THAT(log.Messages(), Contains("IPC start (payload bytes=16777216)"));
}

TEST_F(WinPipeServerTest, PipeCarriesItsSecurityDescriptor) {
  RawPipe raw;
  ASSERT_TRUE(raw.Open());
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = GetSecurityInfo(raw.handle(), SE_KERNEL_OBJECT,
                                   OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, nullptr, nullptr, &descriptor);
  ASSERT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  LPWSTR text = nullptr;
  ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorW(
      descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
      &text, nullptr));
  const std::wstring sddl = text;
  LocalFree(text);

  // The rights themselves: users may read and write, never add an instance.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  ASSERT_TRUE(GetSecurityDescriptorDacl(descriptor, &present, &dacl, &defaulted));
  ASSERT_TRUE(present && dacl != nullptr);
  int user_aces = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    const auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
    ASSERT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    const ACCESS_MASK mask = allowed->Mask;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      EXPECT_TRUE(mask == GENERIC_ALL || mask == FILE_ALL_ACCESS) << std::hex << mask;
      continue;
    }
    ASSERT_TRUE(IsWellKnownSid(sid, WinBuiltinUsersSid) || IsWellKnownSid(sid, WinAuthenticatedUserSid));
    ++user_aces;
    EXPECT_EQ(mask, static_cast<ACCESS_MASK>((FILE_GENERIC_READ | FILE_GENERIC_WRITE) & ~FILE_CREATE_PIPE_INSTANCE))
        << std::hex << mask;
    EXPECT_EQ(mask & (FILE_CREATE_PIPE_INSTANCE | GENERIC_WRITE | GENERIC_ALL | WRITE_DAC | WRITE_OWNER), 0u);
  }
  EXPECT_EQ(user_aces, 2);
  LocalFree(descriptor);
  const std::string narrow(sddl.begin(), sddl.end());
  EXPECT_THAT(narrow, HasSubstr("O:BA"));
  EXPECT_THAT(narrow, HasSubstr("G:BA"));
  EXPECT_THAT(narrow, HasSubstr(";;;SY)"));
  EXPECT_THAT(narrow, HasSubstr(";;;BU)"));
  EXPECT_THAT(narrow, HasSubstr(";;;AU)"));
  // Nobody else: no Everyone, no anonymous, no network logons.
  EXPECT_THAT(narrow, ::testing::Not(HasSubstr(";;;WD)")));
  EXPECT_THAT(narrow, ::testing::Not(HasSubstr(";;;AN)")));
  std::cout << "pipe descriptor: " << narrow << std::endl;
}

// Between two clients the name is never free: a program that keeps trying to create it
// as its first instance (to hold it, so the service never serves again) never gets it,
// and every request of the service's own clients is served meanwhile.
TEST_F(WinPipeServerTest, AProgramSquattingTheNameNeverGetsItBetweenClients) {
  const std::wstring rogue = L"\"" + (varnel::wintest::ExeDir() / "rogue_pipe_server.exe").wstring() + L"\" squat ";
  // Where a first instance is granted beside the service's (Wine does), this cannot be
  // shown here; the loop's own test shows the name is never let go.
  const varnel::wintest::ChildResult control = varnel::wintest::RunChild(rogue + L"0", 10000);
  if (control.output.find("took") != std::string::npos) {
    GTEST_SKIP() << "this system grants FILE_FLAG_FIRST_PIPE_INSTANCE beside an existing instance";
  }
  varnel::wintest::WinChild squatter(rogue + L"4000");
  int failed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(3000);
  while (std::chrono::steady_clock::now() < end) {
    std::string error;
    if (!VpnIpcClient::Ping(&error)) ++failed;
  }
  ASSERT_TRUE(squatter.Wait(10000));
  EXPECT_THAT(squatter.Output(), HasSubstr("refused")) << squatter.Output();
  EXPECT_EQ(failed, 0);
}

TEST_F(WinPipeServerTest, WakeReleasesAWaitingLoopAtOnce) {
  const auto started = std::chrono::steady_clock::now();
  StopServer();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_FALSE(WaitNamedPipeW(varnel::ipc::kPipeNameW, 0));
}

TEST_F(WinPipeServerTest, StopDuringAnExchangeEndsTheLoopAfterIt) {
  RawPipe raw;
  ASSERT_TRUE(raw.Open());
  ASSERT_TRUE(raw.Write(varnel::test::U32(1)));  // the server now waits for the length
  stop_.exchange(true);
  const auto started = std::chrono::steady_clock::now();
  varnel::service::WakePipeServer();  // the only instance is busy: returns at once
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  ASSERT_TRUE(raw.Write(varnel::test::U32(0)));
  std::string reply;
  ASSERT_TRUE(raw.ReadReply(&reply));
  EXPECT_EQ(reply, "OK");
  server_.join();
  EXPECT_FALSE(WaitNamedPipeW(varnel::ipc::kPipeNameW, 0));
}

// A verified caller that connects and then stalls is dropped once its request is late,
// and the server serves on; a slow but steady 16 MiB request is not late.
class StalledCallerTest : public varnel::wintest::PipeServerFixture {
 protected:
  void SetUp() override {
    request_timeout_ms_ = 1500;
    PipeServerFixture::SetUp();
  }
};

TEST_F(StalledCallerTest, IsDroppedAndTheServerServesOn) {
  LogTail log;
  RawPipe stalled;
  ASSERT_TRUE(stalled.Open());
  ASSERT_TRUE(stalled.Write(varnel::test::U32(4)));  // and never the length
  const auto started = std::chrono::steady_clock::now();
  std::string error;
  // Waits while the stalled caller holds the only instance, then gets served.
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  const auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  EXPECT_LT(waited, std::chrono::milliseconds(2500));
  EXPECT_THAT(log.Messages(), Contains("IPC request timed out after 1500 ms; caller dropped"));
  std::string reply;
  EXPECT_FALSE(stalled.ReadReply(&reply));

  // The stop no longer waits on a stalled caller either.
  RawPipe second;
  ASSERT_TRUE(second.Open());
  const auto stop_started = std::chrono::steady_clock::now();
  StopServer();
  EXPECT_LT(std::chrono::steady_clock::now() - stop_started, std::chrono::milliseconds(2500));
}

TEST_F(WinPipeServerTest, ASixteenMebibyteRequestArrivesWellWithinTheLimit) {
  const std::string payload(varnel::ipc::kMaxFrameBytes, 'x');
  RawPipe raw;
  ASSERT_TRUE(raw.Open());
  const auto started = std::chrono::steady_clock::now();
  raw.Exchange(1, payload);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  std::cout << "16 MiB request and reply: " << took.count() << " ms" << std::endl;
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(WinPipeServerNoServer, WakeGivesUpAfterAboutOneSecond) {
  const auto started = std::chrono::steady_clock::now();
  varnel::service::WakePipeServer();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(800));
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(WinInstallDirectory, IsTheFolderOfThisProgram) {
  const std::wstring dir = varnel::service::GetInstallDirectory();
  EXPECT_EQ(std::filesystem::path(dir), varnel::wintest::ExeDir());
  EXPECT_NE(dir.back(), L'\\');
}

}  // namespace
