// A proxy-mode run for real under Wine: the stand-in xray.exe from bin\stubs with its
// SOCKS inbound, the current user's proxy settings in the prefix's registry, and the
// run's end when Xray dies. The user's earlier manual proxy is put back each time.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/os/win/win_os.h"
#include "engine/proxy/proxy_service.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;

namespace {

using varnel::os::kProxyDirect;
using varnel::os::kProxyNamed;
using varnel::wintest::ExeDir;

// Runs from a folder whose xray\ holds the stand-in, as an installed application would.
class AppFolderPaths : public varnel::os::win::WinPaths {
 public:
  explicit AppFolderPaths(fs::path dir) : dir_(std::move(dir)) {}
  fs::path CurrentDirectory() override { return dir_; }
  std::optional<fs::path> ExecutableDirectory(bool) override { return dir_; }
  fs::path RoamingAppData() override { return fs::path(); }
  fs::path ProgramFiles() override { return fs::path(); }

 private:
  fs::path dir_;
};

std::wstring RegistryProxyServer() {
  wchar_t buffer[512] = {};
  DWORD size = sizeof buffer;
  RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", L"ProxyServer",
               RRF_RT_REG_SZ, nullptr, buffer, &size);
  return buffer;
}

bool WaitFor(const std::function<bool()>& done, int limit_ms = 10000) {
  for (int waited = 0; waited < limit_ms; waited += 20) {
    if (done()) return true;
    Sleep(20);
  }
  return done();
}

class WinProxyRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = fs::temp_directory_path() / ("varnel-proxy-run-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(app_);
    fs::create_directories(app_ / "xray");
    fs::copy_file(ExeDir() / "stubs" / "xray.exe", app_ / "xray" / "xray.exe");
    for (const char* name : {"geoip.dat", "geosite.dat"}) std::ofstream(app_ / "xray" / name) << "stub";
    paths_ = std::make_unique<AppFolderPaths>(app_);
    system_ = varnel::os::SystemOs();
    system_.paths = paths_.get();
    ASSERT_TRUE(proxy_.Apply(kProxyDirect | kProxyNamed, std::string("corp-proxy:8080"), std::string("<local>"),
                             std::string()));
    port_ = varnel::os::SystemOs().local_ports->GetFreeLocalPort();
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    proxy_.Apply(kProxyDirect, std::string(), std::string(), std::string());
    std::error_code ec;
    fs::remove_all(app_, ec);
  }
  std::string Config() {
    return R"({"log": {"loglevel": "warning"}, "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": )" +
           std::to_string(port_) + R"(}], "outbounds": [{"tag": "proxy", "protocol": "freedom"}]})";
  }

  fs::path app_;
  std::unique_ptr<AppFolderPaths> paths_;
  varnel::os::Os system_;
  varnel::os::win::WinSystemProxy proxy_;
  std::uint16_t port_ = 0;
};

TEST_F(WinProxyRunTest, TheRunSetsTheProxyAndTheStopPutsTheUsersBack) {
  varnel::ProxyService service(system_);
  ASSERT_TRUE(service.Start(Config()));
  const std::wstring ours = L"socks=localhost:" + std::to_wstring(port_);
  ASSERT_TRUE(WaitFor([&] { return RegistryProxyServer() == ours; })) << RegistryProxyServer().size();
  EXPECT_EQ(service.connected_socks_port(), port_);
  service.Stop();
  EXPECT_EQ(RegistryProxyServer(), L"corp-proxy:8080");
  EXPECT_FALSE(service.IsActive());
}

TEST_F(WinProxyRunTest, XrayDyingEndsTheRunWithTheUsersProxyBack) {
  varnel::ProxyService service(system_);
  std::atomic<int> ended{0};
  service.SetRunEndCallback([&] { ++ended; });
  ASSERT_TRUE(service.Start(Config()));
  const std::wstring ours = L"socks=localhost:" + std::to_wstring(port_);
  ASSERT_TRUE(WaitFor([&] { return RegistryProxyServer() == ours; }));
  // The stand-in under the app folder is this run's Xray.
  varnel::os::ProcessLauncher& processes = *varnel::os::SystemOs().processes;
  for (const varnel::os::ProcessEntry& entry : processes.Snapshot()) {
    if (entry.parent_id != GetCurrentProcessId() || entry.exe_name != "xray.exe") continue;
    if (std::unique_ptr<varnel::os::Process> xray = processes.Open(entry.id)) xray->Terminate(9);
  }
  ASSERT_TRUE(WaitFor([&] { return ended.load() == 1; }));
  EXPECT_EQ(RegistryProxyServer(), L"corp-proxy:8080");
  EXPECT_FALSE(service.IsActive());
  service.Stop();
  EXPECT_EQ(ended.load(), 1);
}

}  // namespace
