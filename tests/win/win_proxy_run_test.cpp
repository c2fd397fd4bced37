// A proxy-mode run for real under Wine: the stand-in xray.exe from bin\stubs with its
// SOCKS inbound, the current user's proxy settings in the prefix's registry, and the
// run's end when Xray dies. The user's earlier manual proxy is put back each time.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include "engine/os/win/win_os.h"
#include "engine/probe/delay_probe.h"
#include "engine/proxy/proxy_service.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;

namespace {

using varnel::wintest::AppFolderPaths;

using varnel::os::kProxyDirect;
using varnel::os::kProxyNamed;
using varnel::wintest::ExeDir;

// Runs from a folder whose xray\ holds the stand-in, as an installed application would.

std::wstring RegistryProxyServer() {
  wchar_t buffer[512] = {};
  DWORD size = sizeof buffer;
  RegGetValueW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", L"ProxyServer",
               RRF_RT_REG_SZ, nullptr, buffer, &size);
  return buffer;
}

// A one-request HTTP server on a loopback port of its own, keeping the request.
class OneRequestHttpServer {
 public:
  OneRequestHttpServer() {
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);
    listener_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    int length = sizeof address;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 4);
    thread_ = std::thread([this] {
      SOCKET client = accept(listener_, nullptr, nullptr);
      if (client == INVALID_SOCKET) return;
      char buffer[2048];
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const int n = recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<size_t>(n));
      }
      const char reply[] = "HTTP/1.1 204 No Content\r\nContent-Length: 0\r\n\r\n";
      send(client, reply, sizeof reply - 1, 0);
      closesocket(client);
    });
  }
  ~OneRequestHttpServer() {
    closesocket(listener_);
    thread_.join();
    WSACleanup();
  }
  std::uint16_t port() const { return port_; }
  std::string request() {
    closesocket(listener_);
    thread_.join();
    listener_ = INVALID_SOCKET;
    thread_ = std::thread([] {});
    return request_;
  }

 private:
  SOCKET listener_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::string request_;
};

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
    // A folder of its own per test: the last test's Xray may still be on its way out
    // under Wine, holding its folder.
    static int test_number = 0;
    app_ = fs::temp_directory_path() / ("varnel-proxy-run-" + std::to_string(GetCurrentProcessId()) + "-" +
                                        std::to_string(++test_number));
    std::error_code ec;
    fs::remove_all(app_, ec);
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
  ASSERT_EQ(service.Start(Config()), "");
  const std::wstring ours = L"socks=localhost:" + std::to_wstring(port_);
  ASSERT_TRUE(WaitFor([&] { return RegistryProxyServer() == ours; })) << RegistryProxyServer().size();
  EXPECT_EQ(service.connected_socks_port(), port_);
  // Counters from "xray api statsquery" in Xray's own form, quoted 64-bit values.
  EXPECT_TRUE(WaitFor([&] {
    std::uint64_t up = 0, down = 0;
    service.GetTrafficStats(&up, &down);
    return up == 1200 && down == 3400;
  }));
  EXPECT_EQ(service.GetCoreVersion().rfind("Xray 1.8.24", 0), 0u) << service.GetCoreVersion();

  // A probe through the running proxy's SOCKS inbound reaches the server with a HEAD
  // for the path, the query left out.
  OneRequestHttpServer server;
  const int delay =
      service.MeasureConnectedDelay("http://127.0.0.1:" + std::to_string(server.port()) + "/generate_204?token=x");
  EXPECT_GE(delay, 1);
  const std::string request = server.request();
  EXPECT_EQ(request.rfind("HEAD /generate_204 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_EQ(request.find("token"), std::string::npos) << request;
  // The support tool's probe through the same port.
  OneRequestHttpServer second;
  const varnel::os::CapturedRun ctl = varnel::os::SystemOs().processes->RunCaptured(
      "\"" + (ExeDir() / "varnelctl.exe").string() + "\" delay --socks " + std::to_string(port_) +
          " http://127.0.0.1:" + std::to_string(second.port()) + "/ping",
      15000);
  ASSERT_TRUE(ctl.started);
  EXPECT_GE(std::atoi(ctl.output.c_str()), 1) << ctl.output;
  EXPECT_EQ(second.request().rfind("HEAD /ping HTTP/1.1\r\n", 0), 0u);
  service.Stop();
  // With nothing listening on its port any more.
  EXPECT_EQ(varnel::SocksDelayProbe(system_, port_, "http://127.0.0.1:9/"), -1);
  EXPECT_EQ(RegistryProxyServer(), L"corp-proxy:8080");
  EXPECT_FALSE(service.IsActive());
}

TEST_F(WinProxyRunTest, XrayDyingEndsTheRunWithTheUsersProxyBack) {
  varnel::ProxyService service(system_);
  std::atomic<int> ended{0};
  service.SetRunEndCallback([&] { ++ended; });
  ASSERT_EQ(service.Start(Config()), "");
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

TEST_F(WinProxyRunTest, AServerProbeRunsItsOwnXrayAndEndsIt) {
  varnel::ProxyService service(system_);
  OneRequestHttpServer server;
  const int delay = service.MeasureServerDelay(Config(), "http://127.0.0.1:" + std::to_string(server.port()) + "/");
  EXPECT_GE(delay, 1);
  EXPECT_EQ(server.request().rfind("HEAD / HTTP/1.1\r\n", 0), 0u);
  // Its Xray and its file are gone.
  for (const varnel::os::ProcessEntry& entry : varnel::os::SystemOs().processes->Snapshot()) {
    EXPECT_FALSE(entry.parent_id == GetCurrentProcessId() && entry.exe_name == "xray.exe");
  }
  std::error_code ec;
  for (const auto& file : fs::directory_iterator(fs::temp_directory_path() / "strellan", ec)) {
    ADD_FAILURE() << "left: " << file.path().string();
  }
  EXPECT_EQ(service.MeasureServerDelay("{\"inbounds\": [", "http://127.0.0.1/"), -1);
}

}  // namespace
