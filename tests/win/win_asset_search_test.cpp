#include <windows.h>
#include <aclapi.h>

#include <gtest/gtest.h>

#include <chrono>

#include "engine/os/system_os.h"
#include "engine/tunnel/tunnel_stats.h"
#include "engine/support/asset_search.h"
#include "engine/tunnel/vpn_service.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;
using varnel::wintest::ExeDir;
using varnel::wintest::ScopedCurrentDirectory;
using varnel::wintest::ScopedEnv;
using varnel::wintest::WinTempDir;

namespace {

varnel::os::Paths& RealPaths() { return *varnel::os::SystemOs().paths; }

void Touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

TEST(WinAssetSearch, ExecutableCandidatesComeFromTheModuleName) {
  const auto candidates = varnel::ToolCandidates(RealPaths(), "xray.exe");
  const auto wintun = varnel::WintunCandidates(RealPaths());
  // Elevated (Wine's processes are), only the executable's own folders are searched.
  const size_t skipped = RealPaths().RunsElevated() ? 4 : 0;
  ASSERT_EQ(candidates.size(), 9u - skipped);
  EXPECT_EQ(candidates[4 - skipped], ExeDir() / "xray.exe");
  EXPECT_EQ(candidates[8 - skipped], ExeDir() / "data" / "flutter_assets" / "windows" / "xray" / "xray.exe");
  ASSERT_EQ(wintun.size(), RealPaths().RunsElevated() ? 3u : 6u);
  EXPECT_EQ(wintun[RealPaths().RunsElevated() ? 0 : 3], ExeDir() / "xray" / "wintun.dll");
}

// What a user left in the folder an elevated process was started from is not run.
TEST(WinAssetSearch, AnElevatedProcessTakesNothingFromItsCurrentFolder) {
  if (!RealPaths().RunsElevated()) GTEST_SKIP() << "not elevated";
  WinTempDir dir;
  for (const char* planted : {"xray.exe", "xray\\xray.exe", "xray\\tun2socks.exe", "xray\\wintun.dll", "wintun.dll"}) {
    Touch(dir.path() / planted);
  }
  ScopedCurrentDirectory cwd(dir.path());
  testing::internal::CaptureStderr();
  const auto xray = varnel::FindXrayExecutable(RealPaths());
  const auto tun2socks = varnel::FindTun2SocksExecutable(RealPaths());
  const fs::path wintun = varnel::FindWintunLibrary(RealPaths());
  testing::internal::GetCapturedStderr();
  for (const fs::path& found : {xray.value_or(fs::path()), tun2socks.value_or(fs::path()), wintun}) {
    EXPECT_EQ(found.string().find(dir.path().string()), std::string::npos) << found;
  }
}

TEST(WinAssetSearch, FolderNamedLikeTheFileIsSkippedAndHitIsQuoted) {
  WinTempDir dir;
  fs::create_directories(dir.path() / "xray.exe");
  Touch(dir.path() / "xray" / "xray.exe");
  varnel::wintest::AppFolderPaths paths(dir.path());

  testing::internal::CaptureStderr();
  const auto found = varnel::FindXrayExecutable(paths);
  const std::string err = testing::internal::GetCapturedStderr();

  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(*found, dir.path() / "xray" / "xray.exe");
  std::string quoted;
  for (char c : found->string()) quoted += (c == '\\') ? std::string("\\\\") : std::string(1, c);
  EXPECT_NE(err.find("VpnService: using xray at \"" + quoted + "\"\n"), std::string::npos) << err;
  EXPECT_NE(quoted.find("\\\\xray\\\\xray.exe"), std::string::npos);
}

TEST(WinAssetSearch, WintunPrefersTheXraySubfolder) {
  WinTempDir dir;
  Touch(dir.path() / "wintun.dll");
  Touch(dir.path() / "xray" / "wintun.dll");
  varnel::wintest::AppFolderPaths paths(dir.path());
  EXPECT_EQ(varnel::FindWintunLibrary(paths), dir.path() / "xray" / "wintun.dll");
}

// Elevated, the configuration goes to the machine's own folder: the system's temporary
// folder lets any user create the name first.
TEST(WinAssetSearch, ConfigFileLandsInItsFolderByteForByte) {
  const std::string text = "{\n  \"a\": 1\r\n}\n";
  fs::path written;
  ASSERT_TRUE(varnel::WriteTunnelConfigFile(varnel::os::SystemOs(), text, &written));
  EXPECT_EQ(written.parent_path(), RealPaths().RunsElevated() ? fs::path(L"C:\\ProgramData\\Varnel\\strellan_vpn")
                                                              : fs::temp_directory_path() / "strellan_vpn");
  EXPECT_EQ(varnel::wintest::ReadBytes(written), text);
  fs::remove(written);
}

// Only the system, the administrators and the running account may open the folder,
// and it inherits nothing from the temporary folder above it.
TEST(WinAssetSearch, ConfigFolderIsPrivate) {
  fs::path written;
  ASSERT_TRUE(varnel::WriteTunnelConfigFile(varnel::os::SystemOs(), "{}", &written));
  ASSERT_TRUE(varnel::WriteTunnelConfigFile(varnel::os::SystemOs(), "{}", &written));  // again: it is ours
  const std::wstring folder = written.parent_path().wstring();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                  nullptr, &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ASSERT_TRUE(GetSecurityDescriptorControl(descriptor, &control, &revision));
  if ((control & SE_DACL_PROTECTED) == 0) {
    // Wine (as built here) keeps no security descriptor on files: it reports one made
    // up from the Unix mode bits, whatever was asked for.
    LocalFree(descriptor);
    fs::remove(written);
    GTEST_SKIP() << "this Wine does not keep file security descriptors";
  }
  ASSERT_NE(dacl, nullptr);
  int system = 0, admins = 0, others = 0;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, &ace));
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    if (IsWellKnownSid(sid, WinLocalSystemSid)) {
      ++system;
    } else if (IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      ++admins;
    } else {
      ++others;  // the running account
    }
    EXPECT_FALSE(IsWellKnownSid(sid, WinWorldSid) || IsWellKnownSid(sid, WinBuiltinUsersSid) ||
                 IsWellKnownSid(sid, WinAuthenticatedUserSid));
  }
  EXPECT_EQ(system, 1);
  EXPECT_EQ(admins, 1);
  EXPECT_EQ(others, RealPaths().RunsElevated() ? 0 : 1);  // the running account, when not the machine's own folder
  LocalFree(descriptor);
  fs::remove(written);
}

// xray.exe here is the test stand-in from bin\stubs.
class WinXrayQueryTest : public ::testing::Test {
 protected:
  WinXrayQueryTest() : paths_(ExeDir() / "stubs"), system_(varnel::os::SystemOs()) {
    system_.paths = &paths_;
    testing::internal::CaptureStderr();
    service_ = std::make_unique<varnel::VpnService>(system_);
    testing::internal::GetCapturedStderr();
  }
  varnel::wintest::AppFolderPaths paths_;
  varnel::os::Os system_;
  std::unique_ptr<varnel::VpnService> service_;
};

TEST_F(WinXrayQueryTest, ShortAnswer) {
  std::string output;
  ASSERT_TRUE(service_->RunXrayCaptured("version", &output));
  EXPECT_EQ(output.rfind("Xray 1.8.24", 0), 0u) << output;
}

// What "api statsquery" prints (protobuf JSON: 64-bit values as strings) reads as the
// proxy outbound's totals.
TEST_F(WinXrayQueryTest, StatisticsAnswerReadsAsTheProxyTotals) {
  std::string output;
  ASSERT_TRUE(service_->RunXrayCaptured("api statsquery -server=127.0.0.1:10086", &output));
  EXPECT_NE(output.find("\"value\": \"1200\""), std::string::npos) << output;
  const varnel::TrafficTotals totals = varnel::ParseTunnelStats(output);
  EXPECT_EQ(totals.uplink, 1200u);
  EXPECT_EQ(totals.downlink, 3400u);
}

TEST_F(WinXrayQueryTest, AnswerLongerThanOneReadIsReturnedWhole) {
  ScopedEnv pad("STUB_XRAY_STATS_PAD", "3000");
  std::string output;
  ASSERT_TRUE(service_->RunXrayCaptured("api statsquery -server=127.0.0.1:10086", &output));
  EXPECT_GT(output.size(), 100000u);
  EXPECT_NE(output.find("outbound>>>proxy>>>traffic>>>uplink"), std::string::npos);
  EXPECT_NE(output.find("filler-2999>>>"), std::string::npos);
  EXPECT_EQ(output.substr(output.find_last_not_of("\r\n") ), "}\n");
}

TEST_F(WinXrayQueryTest, HangIsCutOffAndPartialOutputKept) {
  ScopedEnv hang("STUB_XRAY_HANG_MS", "20000");
  std::string output;
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_FALSE(service_->RunXrayCaptured("version", &output));
  // Generous bound: proves the child was not waited for, not how fast.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  EXPECT_EQ(output.rfind("hanging", 0), 0u) << output;
}

}  // namespace
