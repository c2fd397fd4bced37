#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "engine/os/system_os.h"
#include "engine/proxy/api_injection.h"
#include "engine/proxy/proxy_engine.h"
#include "engine/proxy/system_proxy_keeper.h"
#include "engine/tunnel/child_process.h"

namespace varnel {

// Proxy mode: Xray with the user's configuration behind the system proxy.
class ProxyService : public ProxyEngine {
 public:
  explicit ProxyService(os::Os& system);
  ~ProxyService() override;
  ProxyService(const ProxyService&) = delete;
  ProxyService& operator=(const ProxyService&) = delete;

  std::string Start(const std::string& config) override;
  void Stop() override;
  void GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) override;
  int MeasureConnectedDelay(const std::string& url) override;
  int MeasureServerDelay(const std::string& config, const std::string& url) override;
  std::string GetCoreVersion() override;
  void SetRunEndCallback(std::function<void()> callback) override;

  bool IsActive() const { return active_.load(); }
  // The SOCKS port the running proxy's Xray listens on (after the API injection moved
  // busy ports); 0 until the worker has read it.
  std::uint16_t connected_socks_port() const { return socks_port_.load(); }
  std::string api_address();
  SystemProxyKeeper& system_proxy() { return keeper_; }

 private:
  void ProxyWorker();
  // Empty once Xray runs; else the failure's text.
  std::string LaunchXray(const std::filesystem::path& config_file);
  void ReportLaunch(const std::string& failure);
  void MonitorXray();
  void StatsWorker();
  void UpdateStats();
  // The worker's end of a run it ended itself: the proxy settings go back, then the
  // callback. Nothing when a stop ended it.
  void EndRunOnItsOwn(const char* message);
  void DeleteConfigFile();
  bool RunXray(const std::string& args, std::string* output);

  os::Os& os_;
  std::atomic<bool> active_{false};
  std::thread worker_;
  std::thread stats_thread_;
  std::string config_text_;
  std::mutex stats_mutex_;
  std::uint64_t uplink_ = 0;
  std::uint64_t downlink_ = 0;
  ChildProcess xray_;
  // The API client: where Xray's statistics service listens, once a run has one.
  std::mutex api_mutex_;
  std::optional<ApiEndpoint> api_client_;
  std::string api_address_ = "127.0.0.1:10085";
  std::filesystem::path config_file_;
  std::filesystem::path xray_path_;
  std::atomic<std::uint16_t> socks_port_{0};
  SystemProxyKeeper keeper_;
  std::function<void()> run_end_callback_;
  std::mutex server_probe_mutex_;
  std::multiset<std::uint16_t> probe_ports_;  // server_probe_mutex_: ports of probes in flight
  // The worker's word on the launch, which Start waits for.
  std::mutex launch_mutex_;
  std::condition_variable launch_reported_;
  bool launch_known_ = false;
  std::string launch_failure_;
};

}  // namespace varnel
