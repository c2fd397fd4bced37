#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/os/system_os.h"
#include "engine/tunnel/bypass_routes.h"
#include "engine/tunnel/child_process.h"
#include "engine/tunnel/dns_guard.h"
#include "engine/tunnel/dns_protection.h"
#include "engine/tunnel/tunnel_engine.h"

namespace varnel {

// Tunnel mode: carries the machine's IPv4 traffic through the "Varnel" adapter.
class VpnService : public TunnelEngine {
 public:
  explicit VpnService(os::Os& system);
  ~VpnService() override;
  VpnService(const VpnService&) = delete;
  VpnService& operator=(const VpnService&) = delete;

  std::string Start(const std::string& config) override;
  // Ends the session. The children, routes and address are touched only when this
  // engine started a connect since its last stop: another engine of the same program
  // (the application's, while the service runs the tunnel) must not tear it down.
  void Stop() override;
  bool IsConnected() const override { return connected_.load(); }
  bool IsTunnelAdapterListed() override;
  void GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) override;
  void SetExitCallback(std::function<void()> callback) override;
  int MeasureConnectedDelay(const std::string& url) override;
  void FinalCleanup() override;

  bool IsActive() const { return active_.load(); }
  bool IsStopping() const { return stopping_.load(); }
  // Waits up to `ms` in slices of at most 100 ms; returns early once the session
  // is no longer active. Returns the active flag.
  bool SleepWhileActive(std::uint32_t ms);
  // True when the adapter appeared while both children lived, within `limit_ms`.
  // Waits for the adapter tun2socks creates (one not listed in `adapters_before_`) and
  // pins it as the session's tunnel adapter.
  bool WaitForAdapter(std::uint32_t limit_ms);
  bool PinNewTunnelAdapter();
  // Runs xray.exe with `args` for at most 800 ms and returns what it printed.
  bool RunXrayCaptured(const std::string& args, std::string* output);
  // The statistics thread's body: asks Xray for the proxy outbound's totals about
  // once a second while the session is active, and caches them.
  void StatsWorker();

  const std::filesystem::path& xray_path() const { return xray_path_; }
  const std::filesystem::path& tun2socks_path() const { return tun2socks_path_; }

 private:
  // Connect steps (connect_worker.cpp), in the order the worker runs them. Each
  // returns false when the connect ends there; it has then done its own clean-up.
  void ConnectWorker();
  bool LaunchChildren(const std::string& tunnel_config);
  bool BringUpAdapter(std::uint32_t* tunnel_index);
  bool RouteServerPastTunnel();
  bool RouteBypassesPastTunnel();
  bool InstallDefaultRoute(std::uint32_t tunnel_index);
  bool FinishConnect(std::uint32_t tunnel_index);
  void MonitorChildren();
  void EnableAdapter();
  bool RunCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure);
  void FailConnect();  // abort, then clear the active flag

  void AbortConnect();
  void CleanupNetwork();
  void KillChildren();
  void StopSession(bool touch_machine);
  void RefreshExecutablePaths();
  void DeleteConfigFile();

  os::Os& os_;

  std::atomic<bool> active_{false};
  std::atomic<bool> connected_{false};
  std::atomic<bool> stopping_{false};
  // Set from a launched connect until the stop that follows it.
  std::atomic<bool> session_started_{false};
  // Set while the connect worker has not finished its own clean-up.
  std::atomic<bool> worker_running_{false};
  std::vector<std::uint64_t> adapters_before_;  // LUIDs listed before tun2socks started
  std::thread connect_worker_;
  std::thread stats_thread_;
  ChildProcess xray_;
  ChildProcess tun2socks_;
  std::filesystem::path xray_path_;
  std::filesystem::path tun2socks_path_;
  std::filesystem::path config_file_path_;
  std::string config_text_;
  BypassState bypass_;
  std::string panel_host_;
  std::vector<std::string> bypass_subnets_;
  std::vector<std::string> blocked_apps_;
  std::vector<std::string> direct_domains_;
  std::vector<std::int32_t> share_proxy_ports_;
  bool sharing_rule_added_ = false;  // this session ran the firewall add
  std::vector<std::string> configured_dns_servers_;
  std::vector<DnsRestoreRecord> saved_dns_;
  std::function<void()> exit_callback_;
  std::mutex stats_mutex_;
  std::uint64_t uplink_bytes_ = 0;
  std::uint64_t downlink_bytes_ = 0;
  std::string api_address_ = "127.0.0.1:10086";
  std::atomic<std::uint16_t> socks_port_{0};
};

}  // namespace varnel
