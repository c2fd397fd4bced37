/*
 * Holds one proxy engine and one tunnel engine and routes each call to the one the last Start
 * chose. proxy_only_ picks the engine, and session_active_ records whether a session is up. Start,
 * Stop and Teardown serialize on mutex_ and stop the current engine first. The engines' exit
 * callbacks clear session_active_ without that lock and call the unexpected-exit handler. Either
 * engine may be null if its constructor threw, and each entry point then answers with an
 * unavailable message, -1, zero or a default.
 */
#include "engine/tunnel/connection_manager.h"

#include <cstdlib>
#include <iostream>

#include "engine/os/system_os.h"
#include "engine/proxy/proxy_service.h"
#include "engine/tunnel/vpn_service.h"

namespace varnel {
namespace {

constexpr char kInvalidConfig[] = "Invalid VPN configuration. The server config could not be parsed.";
constexpr char kProxyUnavailable[] = "Proxy service is unavailable.";
constexpr char kProxyStartFailed[] =
    "Could not start proxy mode. Ensure xray.exe is in the xray folder next to varnel.exe.";
constexpr char kVpnUnavailable[] = "VPN service is unavailable.";

// Builds an Engine from the arguments, logging and returning null on any exception, so one engine
// failing to build leaves the other usable.
template <typename Engine, typename... Args>
std::unique_ptr<Engine> TryCreate(Args&... args) {
  try {
    return std::make_unique<Engine>(args...);
  } catch (const std::exception& e) {
    std::cerr << "ConnectionManager: engine creation failed: " << e.what() << std::endl;
  } catch (...) {
    std::cerr << "ConnectionManager: engine creation failed" << std::endl;
  }
  return nullptr;
}

}  // namespace

// Only the first non-whitespace character is checked: "  {..." and "\n[" pass, while an empty or
// all-blank string, or text starting with a letter, is rejected.
bool LooksLikeJsonConfig(const std::string& config) {
  const size_t first = config.find_first_not_of(" \t\r\n");
  return first != std::string::npos && (config[first] == '{' || config[first] == '[');
}

ConnectionManager& ConnectionManager::Instance() {
  // Leaked on purpose: the atexit teardown stops the engines, and nothing may run
  // after it on a destroyed manager.
  static ConnectionManager* const instance = [] {
    os::Os& system = os::SystemOs();
    auto* manager = new ConnectionManager(TryCreate<ProxyService>(system),
                                          TryCreate<VpnService>(system));
    std::atexit([] { Instance().Teardown(); });
    return manager;
  }();
  return *instance;
}

ConnectionManager::ConnectionManager(std::unique_ptr<ProxyEngine> proxy,
                                     std::unique_ptr<TunnelEngine> tunnel)
    : proxy_(std::move(proxy)), tunnel_(std::move(tunnel)) {
  if (proxy_) {
    // Runs on the proxy worker when Xray ends the run; takes no lock, as below.
    proxy_->SetRunEndCallback([this] {
      session_active_.store(false);
      if (unexpected_exit_handler_) unexpected_exit_handler_();
    });
  }
  if (tunnel_) {
    // Runs on the connect worker; takes no lock because Stop may hold mutex_ while
    // it joins that very worker.
    tunnel_->SetExitCallback([this] {
      session_active_.store(false);
      if (unexpected_exit_handler_) unexpected_exit_handler_();
    });
  }
}

ConnectionManager::~ConnectionManager() { Teardown(); }

// Logs the message, copies it to error when one is given, and returns false so callers can end
// with return Fail(...).
bool ConnectionManager::Fail(const std::string& message, std::string* error) {
  std::cerr << message << std::endl;
  if (error != nullptr) *error = message;
  return false;
}

// Chooses the engine by proxy_only_; every caller holds mutex_.
void ConnectionManager::StopCurrentEngine() {
  if (proxy_only_.load()) {
    if (proxy_) proxy_->Stop();
  } else if (tunnel_) {
    tunnel_->Stop();
  }
}

bool ConnectionManager::Start(const std::string& config, bool proxy_only, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The old engine is stopped before proxy_only_ is overwritten below, so switching from proxy to
  // tunnel stops the proxy, not the tunnel. A rejected config still leaves the previous session
  // stopped.
  if (session_active_.exchange(false)) StopCurrentEngine();

  if (!LooksLikeJsonConfig(config)) return Fail(kInvalidConfig, error);
  proxy_only_.store(proxy_only);

  if (proxy_only) {
    if (!proxy_) return Fail(kProxyUnavailable, error);
    if (!proxy_->Start(config)) return Fail(kProxyStartFailed, error);
    // Set only after the engine reports success, so a failed start leaves the manager inactive.
    session_active_.store(true);
    return true;
  }

  std::cerr << "Starting VPN mode with Tun2Socks..." << std::endl;
  if (!tunnel_) return Fail(kVpnUnavailable, error);
  const std::string result = tunnel_->Start(config);
  // The tunnel signals failure with a non-empty message, which is passed to the caller unchanged.
  if (!result.empty()) return Fail(result, error);
  session_active_.store(true);
  return true;
}

void ConnectionManager::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_active_.store(false);
  StopCurrentEngine();
}

bool ConnectionManager::IsRunning() const {
  // Proxy mode trusts the session flag, which the run-end callback clears; tunnel mode asks the
  // tunnel itself.
  if (proxy_only_.load()) return session_active_.load();
  return tunnel_ && tunnel_->IsConnected();
}

bool ConnectionManager::IsTunnelReady() const {
  if (proxy_only_.load()) return false;
  return tunnel_ && tunnel_->IsTunnelAdapterListed();
}

// Both outputs are zeroed first, so a missing engine reports 0 up and 0 down.
void ConnectionManager::GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) const {
  *uplink = 0;
  *downlink = 0;
  if (proxy_only_.load()) {
    if (proxy_) proxy_->GetTrafficStats(uplink, downlink);
  } else if (tunnel_) {
    tunnel_->GetTrafficStats(uplink, downlink);
  }
}

int ConnectionManager::MeasureConnectedDelay(const std::string& url) const {
  if (proxy_only_.load()) return proxy_ ? proxy_->MeasureConnectedDelay(url) : -1;
  return tunnel_ ? tunnel_->MeasureConnectedDelay(url) : -1;
}

int ConnectionManager::MeasureServerDelay(const std::string& config, const std::string& url) const {
  return proxy_ ? proxy_->MeasureServerDelay(config, url) : -1;
}

std::string ConnectionManager::GetCoreVersion() const {
  return proxy_ ? proxy_->GetCoreVersion() : "Unknown";
}

void ConnectionManager::SetUnexpectedExitHandler(std::function<void()> handler) {
  unexpected_exit_handler_ = std::move(handler);
}

// Clears the session flag and runs the tunnel's final cleanup without taking mutex_ or stopping
// the proxy.
void ConnectionManager::Shutdown() {
  session_active_.store(false);
  if (tunnel_) tunnel_->FinalCleanup();
}

void ConnectionManager::Teardown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_active_.store(false);
    StopCurrentEngine();
  }
  // Cleared before the engines are destroyed, so an exit callback raised during destruction finds
  // no handler. After the resets, a second Teardown, such as the destructor's, finds only null
  // engines.
  unexpected_exit_handler_ = nullptr;
  tunnel_.reset();
  proxy_.reset();
}

}  // namespace varnel
