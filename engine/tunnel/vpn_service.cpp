#include "engine/tunnel/vpn_service.h"

#include <iostream>
#include <system_error>

#include "engine/support/asset_search.h"
#include "engine/support/interruptible_wait.h"
#include "engine/support/string_util.h"
#include "engine/tunnel/tunnel_adapter_name.h"
#include "engine/tunnel/tunnel_meta.h"
#include "engine/tunnel/tunnel_stats.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

constexpr std::uint32_t kXrayQueryTimeoutMs = 800;

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

VpnService::VpnService(os::Os& system) : os_(system) {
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
}

VpnService::~VpnService() {
  Stop();
  DeleteConfigFile();
}

void VpnService::RefreshExecutablePaths() {
  xray_path_ = os_.paths ? FindXrayExecutable(*os_.paths).value_or(fs::path()) : fs::path();
  tun2socks_path_ = os_.paths ? FindTun2SocksExecutable(*os_.paths).value_or(fs::path()) : fs::path();
}

void VpnService::DeleteConfigFile() {
  if (config_file_path_.empty()) return;
  std::error_code ec;
  fs::remove(config_file_path_, ec);
}

std::string VpnService::Start(const std::string& config) {
  Stop();

  config_text_ = config;
  panel_host_.clear();
  bypass_subnets_.clear();
  blocked_apps_.clear();
  direct_domains_.clear();
  share_proxy_ports_.clear();
  bypass_routes_.clear();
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
  connect_worker_ = std::thread(&VpnService::ConnectWorker, this);
  return std::string();
}

void VpnService::ConnectWorker() {
  // The exit callback must run however the worker ends, exceptions included.
  struct RunExitCallback {
    VpnService* self;
    ~RunExitCallback() {
      if (self->exit_callback_) self->exit_callback_();
    }
  } run_exit_callback{this};
  try {
    std::cerr << "VPN Service: tunnel connect sequence is not available in this build" << std::endl;
    active_.store(false);
  } catch (...) {
    active_.store(false);
  }
}

void VpnService::Stop() {
  stopping_.store(true);
  active_.store(false);
  if (connect_worker_.joinable()) connect_worker_.join();
  if (stats_thread_.joinable()) stats_thread_.join();
  connected_.store(false);
  socks_port_.store(0);
  DeleteConfigFile();
  stopping_.store(false);
}

void VpnService::FinalCleanup() {
  // Flags first, so a connect worker still running sees the end at its next slice.
  // Children and network state join this sequence with the teardown that owns them.
  connected_.store(false);
  active_.store(false);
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
  return -1;
}

bool VpnService::SleepWhileActive(std::uint32_t ms) { return SleepWhileSet(active_, ms); }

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
  const std::string command_line = "\"" + PathUtf8(xray_path_) + "\" " + args;
  os::CapturedRun run = os_.processes->RunCaptured(command_line, kXrayQueryTimeoutMs);
  if (!run.started) return false;
  *output = std::move(run.output);
  return !run.timed_out;
}

}  // namespace varnel
