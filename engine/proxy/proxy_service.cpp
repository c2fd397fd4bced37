#include "engine/proxy/proxy_service.h"

#include <iostream>
#include <set>
#include <vector>
#include <system_error>

#include "engine/probe/delay_probe.h"
#include "engine/proxy/proxy_assets.h"
#include "engine/proxy/proxy_config_text.h"
#include "engine/proxy/xray_stats.h"
#include "engine/support/interruptible_wait.h"
#include "engine/support/string_util.h"
#include "engine/tunnel/child_launch.h"
#include "engine/tunnel/output_pumps.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

constexpr std::uint32_t kXrayCommandMs = 3000;
// How long (in 10 ms slices) a failed launch waits for Xray's last output.
constexpr int kTailWaitSlices = 100;

bool IsFile(const fs::path& path) {
  std::error_code ec;
  return !path.empty() && fs::is_regular_file(path, ec);
}

}  // namespace

ProxyService::ProxyService(os::Os& system) : os_(system), keeper_(system) {
  if (os_.paths != nullptr) xray_path_ = FindProxyXrayExecutable(*os_.paths).value_or(fs::path());
  // A run of an earlier process that ended without its stop left the user's proxy on
  // a dead port.
  keeper_.RecoverLeftover();
}

ProxyService::~ProxyService() {
  Stop();
  DeleteConfigFile();
}

void ProxyService::SetRunEndCallback(std::function<void()> callback) { run_end_callback_ = std::move(callback); }

std::string ProxyService::Start(const std::string& config) {
  // Also after a run Xray ended: its configuration file (the user's credentials) and
  // its totals must not outlive it.
  Stop();
  if (!IsBalancedJson(config)) {
    std::cerr << "Invalid Xray configuration JSON" << std::endl;
    return kProxyStartFailed;
  }
  config_text_ = config;
  if (xray_path_.empty()) {
    std::cerr << "Xray executable not found. Please ensure xray.exe is available." << std::endl;
    return kProxyStartFailed;
  }
  {
    std::lock_guard<std::mutex> lock(launch_mutex_);
    launch_known_ = false;
    launch_failure_.clear();
  }
  active_.store(true);
  try {
    worker_ = std::thread(&ProxyService::ProxyWorker, this);
  } catch (const std::system_error&) {
    active_.store(false);
    std::cerr << "Could not start the proxy worker thread" << std::endl;
    return kProxyStartFailed;
  }
  // The answer waits for Xray: running, or failed with its reason.
  std::string failure;
  {
    std::unique_lock<std::mutex> lock(launch_mutex_);
    launch_reported_.wait(lock, [this] { return launch_known_; });
    failure = launch_failure_;
  }
  if (!failure.empty()) Stop();
  return failure;
}

void ProxyService::ReportLaunch(const std::string& failure) {
  std::lock_guard<std::mutex> lock(launch_mutex_);
  launch_known_ = true;
  launch_failure_ = failure;
  launch_reported_.notify_all();
}

void ProxyService::Stop() {
  active_.store(false);
  // The worker first: it is the one that starts the statistics thread.
  if (worker_.joinable()) worker_.join();
  if (stats_thread_.joinable()) stats_thread_.join();
  // After the joins, so no worker sets the proxy behind this.
  keeper_.Restore();
  // Nothing asks Xray to leave on its own: waiting for it would only delay the stop.
  xray_.Kill();
  {
    std::lock_guard<std::mutex> lock(api_mutex_);
    api_client_.reset();
  }
  DeleteConfigFile();
  socks_port_.store(0);
  std::lock_guard<std::mutex> lock(stats_mutex_);
  uplink_ = 0;
  downlink_ = 0;
}

void ProxyService::DeleteConfigFile() {
  if (!config_file_.empty() && os_.state_files != nullptr) os_.state_files->Remove(config_file_);
}

void ProxyService::EndRunOnItsOwn(const char* message) {
  bool was_active = true;
  if (!active_.compare_exchange_strong(was_active, false)) return;  // a stop ended it
  if (message != nullptr) std::cerr << message << std::endl;
  keeper_.Restore();
  if (run_end_callback_) run_end_callback_();
}

void ProxyService::ProxyWorker() {
  const std::string text = config_text_;
  fs::path file;
  if (!WriteProxyConfigFile(os_, text, &file)) {
    std::cerr << "Failed to write Xray configuration file" << std::endl;
    active_.store(false);
    ReportLaunch(kProxyStartFailed);
    return;
  }
  config_file_ = file;
  const std::string failure = LaunchXray(file);
  if (!failure.empty()) {
    std::cerr << "Failed to start Xray process" << std::endl;
    DeleteConfigFile();
    active_.store(false);
    ReportLaunch(failure);
    return;
  }
  ReportLaunch(std::string());
  if (!SleepWhileSet(os_.Time(), active_, 500)) return;

  // The injection may have moved the SOCKS port: the file says where Xray listens.
  std::optional<std::string> actual = os_.state_files ? os_.state_files->Read(file) : std::nullopt;
  if (!actual) {
    std::cerr << "Warning: Failed to read actual config file, using original" << std::endl;
    actual = text;
  }
  const std::uint16_t port = SocksPortFromConfig(*actual);
  socks_port_.store(port);

  if (!active_.load()) return;  // the stop restores after joining this thread
  // Where the injection left it, as the SOCKS port.
  const std::optional<std::uint16_t> http_port = LocalHttpPortFromConfig(*actual);
  if (keeper_.Set("localhost", port, http_port)) {
    std::cerr << "System proxy set to localhost:" << port << std::endl;
  } else {
    std::cerr << "Warning: Failed to set system proxy. Proxy mode may not work correctly." << std::endl;
  }
  {
    std::lock_guard<std::mutex> lock(api_mutex_);
    const ApiEndpoint endpoint = ParseApiAddress(api_address_);
    // The address comes from the configuration and goes on Xray's command line.
    if (IsCheckedApiHost(endpoint.host)) {
      api_client_ = endpoint;
    } else {
      api_client_.reset();
      std::cerr << "Xray API address of unexpected shape; no statistics this session" << std::endl;
    }
  }
  if (!active_.load()) return;
  try {
    stats_thread_ = std::thread(&ProxyService::StatsWorker, this);
  } catch (const std::system_error&) {
    std::cerr << "Could not start the statistics thread" << std::endl;
  }
  MonitorXray();
}

void ProxyService::MonitorXray() {
  while (active_.load()) {
    if (!xray_.IsAlive()) {
      EndRunOnItsOwn("Xray process terminated unexpectedly");
      return;
    }
    SleepWhileSet(os_.Time(), active_, 500);
  }
}

std::string ProxyService::LaunchXray(const fs::path& config_file) {
  if (!IsFile(xray_path_) || os_.processes == nullptr) return kProxyStartFailed;
  try {
    std::string injected_address;
    if (os_.local_ports != nullptr && InjectXrayApi(config_file, *os_.local_ports, &injected_address) &&
        !injected_address.empty()) {
      std::lock_guard<std::mutex> lock(api_mutex_);
      api_address_ = injected_address;
    }
    if (const std::optional<std::string> detected = DetectApiAddress(config_file)) {
      {
        std::lock_guard<std::mutex> lock(api_mutex_);
        api_address_ = *detected;
      }
      std::cerr << "Detected Xray API address: " << *detected << std::endl;
    }
  } catch (...) {
    // Xray runs without statistics rather than not at all.
  }
  os::LaunchRequest request;
  request.command_line = XrayConfigCommandLine(xray_path_, config_file);
  request.working_directory = xray_path_.parent_path();
  request.capture_output = true;
  // What the user's configuration names, Xray must not write with our rights.
  request.write_restricted = true;
  if (os_.paths != nullptr) {
    if (const std::optional<fs::path> assets = FindXrayAssetDirectory(*os_.paths, xray_path_)) {
      std::cerr << "Found Xray assets at: " << QuotedPath(*assets) << std::endl;
      // Only for this child: the process's own environment stays as it is.
      if (*assets != xray_path_.parent_path()) request.environment.emplace_back("XRAY_LOCATION_ASSET", PathUtf8(*assets));
    }
  }
  xray_.Kill();
  os::Launch launch = os_.processes->Start(request);
  if (launch.stdout_pipe_failed) std::cerr << "Failed to create stdout pipe" << std::endl;
  if (launch.stderr_pipe_failed) std::cerr << "Failed to create stderr pipe" << std::endl;
  if (!launch.process) {
    std::cerr << "Failed to start Xray process. Error: " << launch.error << std::endl;
    return kProxyStartFailed;
  }
  xray_.Replace(std::move(launch.process));
  auto out = std::make_shared<OutputTail>();
  auto err = std::make_shared<OutputTail>();
  StartXrayPumpKeeping(std::move(launch.stdout_pipe), "stdout", out);
  StartXrayPumpKeeping(std::move(launch.stderr_pipe), "stderr", err);
  SleepWhileSet(os_.Time(), active_, 500);
  if (xray_.IsAlive()) return std::string();
  // Xray said why on its way out: its last words, once its streams are read to the end.
  for (int waited = 0; waited < kTailWaitSlices && !(out->closed() && err->closed()); ++waited) {
    os_.Time().SleepMs(10);
  }
  const std::optional<std::uint32_t> code = xray_.ExitCode();
  xray_.Kill();
  std::string reason = err->LastLine();
  const std::string said = out->LastLine();
  if (reason.empty() || said.find("Failed to start") != std::string::npos) reason = said;
  if (reason.empty()) reason = "exit code " + (code ? std::to_string(*code) : std::string("unknown"));
  return "Could not start proxy mode: Xray ended at once (" + reason + ")";
}

bool ProxyService::RunXray(const std::string& args, std::string* output) {
  if (!IsFile(xray_path_) || os_.processes == nullptr) return false;
  const os::CapturedRun run =
      os_.processes->RunCaptured(XrayCommandLine(xray_path_, args), kXrayCommandMs);
  if (!run.started) return false;
  if (run.timed_out) std::cerr << "RunXrayApiCommand: Timeout waiting for command: " << args << std::endl;
  *output = run.output;
  return true;
}

void ProxyService::StatsWorker() {
  while (active_.load()) {
    UpdateStats();
    SleepWhileSet(os_.Time(), active_, 1000);
  }
}

void ProxyService::UpdateStats() {
  std::optional<ApiEndpoint> client;
  {
    std::lock_guard<std::mutex> lock(api_mutex_);
    client = api_client_;
  }
  if (!client) return;
  std::string output;
  if (!RunXray("api statsquery -s " + client->host + ":" + std::to_string(client->port) + " -pattern \"\"",
               &output)) {
    return;
  }
  const TrafficTotals totals = SumTraffic(ParseStatsQuery(output));
  std::lock_guard<std::mutex> lock(stats_mutex_);
  uplink_ = totals.uplink;
  downlink_ = totals.downlink;
}

void ProxyService::GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) {
  std::lock_guard<std::mutex> lock(stats_mutex_);
  *uplink = uplink_;
  *downlink = downlink_;
}

std::string ProxyService::api_address() {
  std::lock_guard<std::mutex> lock(api_mutex_);
  return api_address_;
}

std::string ProxyService::GetCoreVersion() {
  bool has_client = false;
  {
    std::lock_guard<std::mutex> lock(api_mutex_);
    has_client = api_client_.has_value();
  }
  std::string output;
  if (has_client && RunXray("version", &output)) {
    const std::string first = output.substr(0, output.find('\n'));
    if (!first.empty()) return first;
  }
  output.clear();
  if (RunXray("-version", &output)) {
    const std::string number = CoreVersionNumber(output);
    if (!number.empty()) return number;
  }
  return "Unknown";
}

int ProxyService::MeasureConnectedDelay(const std::string& url) {
  {
    std::lock_guard<std::mutex> lock(api_mutex_);
    if (!api_client_) return -1;
  }
  // Where Xray listens after the injection moved busy ports, not the text's first word.
  return SocksDelayProbe(os_, socks_port_.load(), url);
}

namespace {

// The ports probes in flight use, which a later probe must treat as taken even while
// their Xray has not bound them yet. Used under the server-probe lock.
class ProbePorts : public os::LocalPorts {
 public:
  ProbePorts(os::LocalPorts& system, std::multiset<std::uint16_t>& in_flight)
      : system_(system), in_flight_(in_flight) {}
  bool IsLocalPortFree(std::uint16_t port) override {
    if (in_flight_.count(port) != 0 || !system_.IsLocalPortFree(port)) return false;
    taken_.push_back(port);
    return true;
  }
  std::uint16_t GetFreeLocalPort() override {
    for (int attempt = 0; attempt < 64; ++attempt) {
      const std::uint16_t port = system_.GetFreeLocalPort();
      if (port == 0) return 0;
      if (in_flight_.count(port) != 0) continue;
      taken_.push_back(port);
      return port;
    }
    return 0;
  }
  const std::vector<std::uint16_t>& taken() const { return taken_; }

 private:
  os::LocalPorts& system_;
  std::multiset<std::uint16_t>& in_flight_;
  std::vector<std::uint16_t> taken_;
};

}  // namespace

int ProxyService::MeasureServerDelay(const std::string& config, const std::string& url) {
  if (!IsBalancedJson(config)) return -1;
  std::unique_ptr<os::Process> xray;
  fs::path file;
  std::uint16_t port = 0;
  std::vector<std::uint16_t> held;  // this probe's ports, while it runs
  {
    // Probes run side by side; only the choice of ports and the launch are one at a
    // time, so that no two probes take the same port.
    std::lock_guard<std::mutex> lock(server_probe_mutex_);
    if (xray_path_.empty() && os_.paths != nullptr) {
      xray_path_ = FindProxyXrayExecutable(*os_.paths).value_or(fs::path());
    }
    if (!IsFile(xray_path_) || os_.processes == nullptr) return -1;
    if (!WriteProxyConfigFile(os_, config, &file)) return -1;
    const std::optional<std::string> before = os_.state_files ? os_.state_files->Read(file) : std::nullopt;
    if (os_.local_ports != nullptr) {
      ProbePorts ports(*os_.local_ports, probe_ports_);
      try {
        InjectXrayApi(file, ports, nullptr);
      } catch (...) {
      }
      held = ports.taken();
    }
    const std::optional<std::string> actual = os_.state_files ? os_.state_files->Read(file) : std::nullopt;
    port = SocksPortFromConfig(actual && !actual->empty() ? *actual : before.value_or(config));
    held.push_back(port);
    os::LaunchRequest request;
    request.command_line = XrayConfigCommandLine(xray_path_, file);
    request.working_directory = xray_path_.parent_path();
    request.environment.emplace_back("XRAY_LOCATION_ASSET", PathUtf8(xray_path_.parent_path()));
    // It must not outlive an application that dies mid-probe, holding its port.
    request.ends_with_us = true;
    request.write_restricted = true;
    xray = os_.processes->Start(request).process;
    if (!xray) {
      if (os_.state_files != nullptr) os_.state_files->Remove(file);
      return -1;
    }
    for (std::uint16_t taken : held) probe_ports_.insert(taken);
  }
  os_.Time().SleepMs(1200);  // Xray opens its inbounds
  // An Xray that refused the configuration would leave the probe to another program's port.
  const int delay = xray->IsAlive() ? SocksDelayProbe(os_, port, url) : -1;
  xray->Terminate(0);
  xray->WaitForExit(3000);
  if (os_.state_files != nullptr) os_.state_files->Remove(file);
  std::lock_guard<std::mutex> lock(server_probe_mutex_);
  for (std::uint16_t taken : held) {
    const auto it = probe_ports_.find(taken);
    if (it != probe_ports_.end()) probe_ports_.erase(it);
  }
  return delay;
}

}  // namespace varnel
