#include "engine/tunnel/vpn_service.h"

#include <iostream>
#include <system_error>

#include "engine/probe/delay_probe.h"
#include "engine/support/asset_search.h"
#include "engine/support/interruptible_wait.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/child_launch.h"
#include "engine/tunnel/dns_guard.h"
#include "engine/tunnel/lan_sharing.h"
#include "engine/tunnel/network_cleanup.h"
#include "engine/tunnel/route_probes.h"
#include "engine/tunnel/tunnel_adapter_name.h"
#include "engine/tunnel/tunnel_meta.h"
#include "engine/tunnel/tunnel_stats.h"
#include "engine/tunnel/undo_journal.h"
#include "engine/tunnel/undo_replay.h"
#include "engine/tunnel/wintun_holder.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

constexpr std::uint32_t kXrayQueryTimeoutMs = 800;
// Each adapter's restore runs at most five commands of at most 1.5 s.
constexpr std::uint32_t kDnsRestoreWaitMs = 30000;

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

VpnService::VpnService(os::Os& system) : os_(system) {
  // A process that died in a session left the machine changed: back first.
  ReplayUndoJournal(os_);
  RefreshExecutablePaths();
  if (!xray_path_.empty()) {
    std::cerr << "VpnService: Found Xray executable at: " << QuotedPath(xray_path_) << std::endl;
  } else {
    std::cerr << "VpnService: WARNING - Xray executable not found!" << std::endl;
  }
  if (!tun2socks_path_.empty()) {
    std::cerr << "VpnService: Found Tun2Socks executable at: " << QuotedPath(tun2socks_path_)
              << std::endl;
  } else {
    std::cerr << "VpnService: WARNING - Tun2Socks executable not found!" << std::endl;
  }
  // The persistent adapter, held for the life of the process; a failure here is not
  // fatal: a connect waits for the adapter and says when it does not come.
  WintunHolder& holder = WintunHolder::Instance();
  holder.PurgeOrphanAdapters(os_);
  holder.EnsureAdapter(os_);
  holder.RenameNetworkProfile(os_);
}

VpnService::~VpnService() {
  Stop();
  DeleteConfigFile();
  // The adapters' resolvers must be back before the machine or the process goes away.
  WaitForDnsRestores(kDnsRestoreWaitMs);
}

void VpnService::RefreshExecutablePaths() {
  xray_path_ = os_.paths ? FindXrayExecutable(*os_.paths).value_or(fs::path()) : fs::path();
  tun2socks_path_ = os_.paths ? FindTun2SocksExecutable(*os_.paths).value_or(fs::path()) : fs::path();
}

void VpnService::DeleteConfigFile() {
  if (config_file_path_.empty() || os_.state_files == nullptr) return;
  os_.state_files->Remove(config_file_path_);
}

std::string VpnService::Start(const std::string& config) {
  StopSession(true);  // also clears what an earlier run of the program left behind
  // Another process may have died in a session since this one started (the
  // application's own engine, while the service ran): back first.
  ReplayUndoJournal(os_);

  config_text_ = config;
  panel_host_.clear();
  bypass_subnets_.clear();
  blocked_apps_.clear();
  direct_domains_.clear();
  share_proxy_ports_.clear();
  bypass_.bypass_routes.clear();
  configured_dns_servers_.clear();
  TunnelMeta meta = ParseTunnelMeta(config_text_);
  panel_host_ = std::move(meta.panel_host);
  bypass_subnets_ = std::move(meta.bypass_subnets);
  blocked_apps_ = std::move(meta.blocked_apps);
  direct_domains_ = std::move(meta.direct_domains);
  share_proxy_ports_ = std::move(meta.share_proxy_ports);
  connected_.store(false);

  RefreshExecutablePaths();
  if (xray_path_.empty()) {
    std::cerr << "Xray executable not found." << std::endl;
    return "xray.exe not found. Place it in the xray folder next to varnel.exe (with geoip.dat and "
           "geosite.dat).";
  }
  if (tun2socks_path_.empty()) {
    std::cerr << "Tun2Socks executable not found." << std::endl;
    return "tun2socks.exe not found. Place it in the xray folder next to varnel.exe (with "
           "wintun.dll).";
  }
  const fs::path assets = xray_path_.parent_path();
  if (!Exists(assets / "geoip.dat") || !Exists(assets / "geosite.dat")) {
    return "geoip.dat / geosite.dat missing in the xray folder next to varnel.exe.";
  }
  if (!Exists(assets / "wintun.dll")) {
    return "wintun.dll missing in the xray folder next to varnel.exe.";
  }

  active_.store(true);
  session_started_.store(true);
  worker_running_.store(true);
  try {
    connect_worker_ = std::thread(&VpnService::ConnectWorker, this);
  } catch (const std::system_error& error) {
    active_.store(false);
    worker_running_.store(false);
    session_started_.store(false);
    return std::string("Could not start the tunnel connect thread: ") + error.what();
  }
  return std::string();
}

void VpnService::Stop() { StopSession(session_started_.load()); }

void VpnService::KillChildren() {
  tun2socks_.Kill();
  xray_.Kill();
}

void VpnService::StopSession(bool touch_machine) {
  stopping_.store(true);
  os::Clock& clock = os_.Time();
  const std::uint64_t started = clock.NowMs();

  // Fast phase: off the tunnel before waiting for any thread.
  KillChildren();
  if (touch_machine && os_.processes != nullptr && os_.paths != nullptr) {
    KillStaleChildren(*os_.processes, *os_.paths);
  }
  active_.store(false);
  connected_.store(false);
  socks_port_.store(0);
  if (touch_machine) {
    DropAdapterDefaultRoutes(os_);
    if (os_.adapters != nullptr) ClearAdapterAddress(*os_.adapters);
    DnsGuard::Instance().Remove();
    RestoreResolverPolicy(os_);
  }

  if (connect_worker_.joinable()) connect_worker_.join();
  if (stats_thread_.joinable()) stats_thread_.join();
  // A launch the worker finished while the fast phase ran.
  KillChildren();
  if (touch_machine) CleanupNetwork();
  DeleteConfigFile();
  if (touch_machine) UndoJournal::Instance().RecordSession(os_, false, fs::path());
  TunnelLog("Stop completed in " + std::to_string(clock.NowMs() - started) + "ms");
  session_started_.store(false);
  stopping_.store(false);
}

void VpnService::AbortConnect() {
  connected_.store(false);
  KillChildren();
  if (stopping_.load()) return;  // the stop in progress does the rest
  if (os_.processes != nullptr && os_.paths != nullptr) KillStaleChildren(*os_.processes, *os_.paths);
  CleanupNetwork();
}

void VpnService::CleanupNetwork() {
  std::cerr << "VPN Service: Cleaning up network configuration..." << std::endl;
  std::vector<std::string> hosts = bypass_.bypass_routes;
  if (!bypass_.server_address.empty()) hosts.push_back(bypass_.server_address);
  // Only when this connect routed them: the machine may have its own routes to them.
  if (bypass_.resolver_routes_added) {
    hosts.push_back("8.8.8.8");
    hosts.push_back("1.1.1.1");
  }
  DeleteHostRoutes(os_, hosts, bypass_.physical_gateway);
  UndoJournal::Instance().ForgetHostRoutes(os_);
  RestoreDisplacedRoutes(os_, bypass_);
  DropAdapterDefaultRoutes(os_);
  if (os_.adapters != nullptr) ClearAdapterAddress(*os_.adapters);
  // Guard and policy first, whatever else happens: a stop that came while the guard
  // was going in, or a child's death, must not leave port 53 blocked.
  DnsGuard::Instance().Remove();
  RestoreResolverPolicy(os_);
  if (!saved_dns_.empty()) {
    std::vector<DnsRestoreRecord> records = std::move(saved_dns_);
    saved_dns_.clear();
    StartDnsRestore(os_, std::move(records));
  }
  if (!share_proxy_ports_.empty() && os_.commands != nullptr) {
    DisableLanProxySharing(*os_.commands, sharing_rule_added_);
    UndoJournal::Instance().RecordFirewallRule(os_, false);
  }
  sharing_rule_added_ = false;
  bypass_ = BypassState();
  panel_host_.clear();
  bypass_subnets_.clear();
  blocked_apps_.clear();
  direct_domains_.clear();
  share_proxy_ports_.clear();
  PinTunnelAdapter(0);  // the session's adapter went with tun2socks
}

void VpnService::FinalCleanup() {
  // Flags first, so a connect worker still running sees the end at its next slice.
  connected_.store(false);
  active_.store(false);
  if (!session_started_.load()) return;
  DropAdapterDefaultRoutes(os_);
  if (os_.adapters != nullptr) ClearAdapterAddress(*os_.adapters);
  tun2socks_.Kill();
  tun2socks_.Close();
  xray_.Kill();
  xray_.Close();
  if (os_.processes != nullptr && os_.paths != nullptr) KillStaleChildren(*os_.processes, *os_.paths);
  // A worker still running cleans up itself when it sees the flag (nothing is joined here).
  if (!worker_running_.load()) CleanupNetwork();
}

bool VpnService::IsTunnelAdapterListed() {
  return os_.adapters != nullptr && varnel::IsTunnelAdapterListed(*os_.adapters);
}

void VpnService::GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  *uplink = uplink_bytes_;
  *downlink = downlink_bytes_;
}

void VpnService::SetExitCallback(std::function<void()> callback) {
  exit_callback_ = std::move(callback);
}

int VpnService::MeasureConnectedDelay(const std::string& url) {
  if (socks_port_.load() == 0 || !active_.load() || !connected_.load()) return -1;
  return TunnelSocksDelayProbe(os_, socks_port_.load(), url);
}

bool VpnService::SleepWhileActive(std::uint32_t ms) { return SleepWhileSet(os_.Time(), active_, ms); }

void VpnService::StatsWorker() {
  RunStatsLoop(
      active_, [this](std::string* output) { return RunXrayCaptured("api statsquery -server=" + api_address_, output); },
      [this](const TrafficTotals& totals) {
        std::lock_guard<std::mutex> lock(stats_mutex_);
        uplink_bytes_ = totals.uplink;
        downlink_bytes_ = totals.downlink;
      },
      [this](std::uint32_t ms) { SleepWhileActive(ms); });
}

bool VpnService::RunXrayCaptured(const std::string& args, std::string* output) {
  if (xray_path_.empty() || os_.paths == nullptr || os_.processes == nullptr) return false;
  const std::string command_line = XrayCommandLine(xray_path_, args);
  os::CapturedRun run = os_.processes->RunCaptured(command_line, kXrayQueryTimeoutMs);
  if (!run.started) return false;
  *output = std::move(run.output);
  return !run.timed_out;
}

}  // namespace varnel
