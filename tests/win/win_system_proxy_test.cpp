// The system-proxy seam and the keeper against Wine's WinINet, the values read back
// from the registry where WinINet keeps them. Each test starts from and leaves the
// prefix's settings as they were.
//
// What Wine 8.0 showed: the per-connection option list is accepted as a whole; the
// proxy flag and the server land in "ProxyEnable" and "ProxyServer" under
// HKCU\...\Internet Settings and read back through the query. It keeps neither the
// bypass list nor the auto-config address and its flag (the query answers flags 1 and no
// address right after they were set), so a prior PAC address is tested on the simulated
// machine only. INTERNET_OPTION_REFRESH without a handle fails with 12018
// (ERROR_INTERNET_INCORRECT_HANDLE_TYPE); INTERNET_OPTION_SETTINGS_CHANGED succeeds.
#include <windows.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "engine/os/win/win_os.h"
#include "engine/proxy/system_proxy_keeper.h"
#include "engine/support/string_util.h"

namespace {

using varnel::os::kProxyDirect;
using varnel::os::kProxyNamed;
using varnel::os::ProxySettings;

constexpr wchar_t kSettingsKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

std::optional<DWORD> ReadDword(const wchar_t* name) {
  DWORD value = 0;
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_DWORD, nullptr, &value, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return value;
}

std::optional<std::wstring> ReadText(const wchar_t* name) {
  wchar_t buffer[1024] = {};
  DWORD size = sizeof buffer;
  if (RegGetValueW(HKEY_CURRENT_USER, kSettingsKey, name, RRF_RT_REG_SZ, nullptr, buffer, &size) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(buffer);
}

class WinSystemProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::optional<ProxySettings> before = proxy_.Query();
    ASSERT_TRUE(before.has_value());
    before_ = *before;
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    paths_dir_ = std::filesystem::path(temp) / ("varnel-proxy-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(paths_dir_);
  }
  void TearDown() override {
    proxy_.Apply(before_.flags, before_.server, before_.bypass, before_.auto_config_url);
    std::error_code ec;
    std::filesystem::remove_all(paths_dir_, ec);
  }

  varnel::os::win::WinSystemProxy proxy_;
  ProxySettings before_;
  std::filesystem::path paths_dir_;
};

TEST_F(WinSystemProxyTest, OptionsAppliedAreWhatTheQueryAndTheRegistryShow) {
  ASSERT_TRUE(proxy_.Apply(kProxyDirect | kProxyNamed, std::string("socks=localhost:10807"),
                           std::string(varnel::kProxyBypassList), std::nullopt));
  proxy_.NotifyChanged();
  const std::optional<ProxySettings> live = proxy_.Query();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ(live->flags & kProxyNamed, kProxyNamed);
  EXPECT_EQ(live->server, "socks=localhost:10807");
  EXPECT_EQ(ReadDword(L"ProxyEnable"), 1u);
  EXPECT_EQ(ReadText(L"ProxyServer"), std::wstring(L"socks=localhost:10807"));

  ASSERT_TRUE(proxy_.Apply(kProxyDirect, std::nullopt, std::nullopt, std::nullopt));
  EXPECT_EQ(ReadDword(L"ProxyEnable"), 0u);
  // The server text is left as stored.
  EXPECT_EQ(proxy_.Query()->server, "socks=localhost:10807");
}

TEST_F(WinSystemProxyTest, TheKeeperGivesBackAManualProxyOrDirect) {
  const ProxySettings users[] = {
      {kProxyDirect | kProxyNamed, "corp-proxy:8080", "", ""},
      {kProxyDirect, "old-proxy:3128", "", ""},
  };
  varnel::os::win::WinPaths paths;
  varnel::os::win::WinStateFiles files;
  varnel::os::win::WinProcessLauncher processes;
  for (const ProxySettings& user : users) {
    SCOPED_TRACE(user.server + user.auto_config_url);
    ASSERT_TRUE(proxy_.Apply(user.flags, user.server, user.bypass, user.auto_config_url));
    varnel::os::Os system;
    system.paths = &paths;
    system.state_files = &files;
    system.processes = &processes;
    system.system_proxy = &proxy_;
    varnel::SystemProxyKeeper keeper(system);
    ASSERT_TRUE(keeper.Set("localhost", 10808));
    EXPECT_EQ(ReadText(L"ProxyServer"), std::wstring(L"socks=localhost:10808"));
    EXPECT_TRUE(std::filesystem::exists(varnel::SystemProxyKeeper::FileFor(paths)));

    ASSERT_TRUE(keeper.Restore());
    const std::optional<ProxySettings> live = proxy_.Query();
    ASSERT_TRUE(live.has_value());
    EXPECT_EQ(live->flags & kProxyNamed, user.flags & kProxyNamed);
    EXPECT_EQ(live->server, user.server);
    EXPECT_EQ(ReadText(L"ProxyServer"), std::wstring(user.server.begin(), user.server.end()));
    EXPECT_EQ(ReadDword(L"ProxyEnable"), (user.flags & kProxyNamed) != 0 ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(varnel::SystemProxyKeeper::FileFor(paths)));
  }
}

}  // namespace
