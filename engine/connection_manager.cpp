/*
 * Routes every session call to one of two engines: the proxy engine made with the manager, or the
 * tunnel engine made once on the first tunnel start. The mode flag written by the last Start picks
 * the engine for Stop, status and statistics. Start and Stop are serialised by mutex_; engine-end
 * callbacks clear the session flag and call a swappable handler. Delay probes and version reads
 * run outside mutex_ and are counted in calls_, so Teardown can stop the session, drop the handler
 * and wait for them before destroying the engines.
 */
#include "engine/connection_manager.h"

#include <cstdlib>
#include <iostream>

#include "engine/os/system_os.h"
#include "engine/proxy/proxy_service.h"
#include "engine/tunnel/vpn_service.h"

namespace varnel {
namespace {

constexpr char kInvalidConfig[] = "Invalid VPN configuration. The server config could not be parsed.";
constexpr char kProxyUnavailable[] = "Proxy service is unavailable.";
constexpr char kVpnUnavailable[] = "VPN service is unavailable.";

// A throwing engine constructor is logged and turned into null, so the manager still runs with
// that engine absent.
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

// Checks only the first non-blank character; for example "  \n{..." passes, while an empty or
// all-blank text gives npos and fails.
bool LooksLikeJsonConfig(const std::string& config) {
  const size_t first = config.find_first_not_of(" \t\r\n");
  return first != std::string::npos && (config[first] == '{' || config[first] == '[');
}

ConnectionManager& ConnectionManager::Instance() {
  // Leaked on purpose: the atexit teardown stops the engines, and nothing may run
  // after it on a destroyed manager.
  static ConnectionManager* const instance = [] {
    os::Os& system = os::SystemOs();
    // The proxy engine is built now; the tunnel engine is built only through the factory, on the
    // first MakeTunnel.
    auto* manager = new ConnectionManager(TryCreate<ProxyService>(system),
                                          [] { return TryCreate<VpnService>(os::SystemOs()); });
    std::atexit([] { Instance().Teardown(); });
    return manager;
  }();
  return *instance;
}

// Consumes tunnel_once_ with the given tunnel (possibly null), so MakeTunnel never calls the empty
// factory and only returns this engine.
ConnectionManager::ConnectionManager(std::unique_ptr<ProxyEngine> proxy,
                                     std::unique_ptr<TunnelEngine> tunnel)
    : ConnectionManager(std::move(proxy), TunnelFactory()) {
  tunnel_ = std::move(tunnel);
  std::call_once(tunnel_once_, [this] { WireTunnel(); });
}

ConnectionManager::ConnectionManager(std::unique_ptr<ProxyEngine> proxy, TunnelFactory make_tunnel)
    : proxy_(std::move(proxy)), make_tunnel_(std::move(make_tunnel)) {
  if (proxy_) {
    // Runs on the proxy worker when Xray ends the run; takes no lock, as below.
    proxy_->SetRunEndCallback([this] {
      session_active_.store(false);
      RunUnexpectedExitHandler();
    });
  }
}

void ConnectionManager::WireTunnel() {
  if (!tunnel_) return;
  // Runs on the connect worker; takes no lock because Stop may hold mutex_ while
  // it joins that very worker.
  tunnel_->SetExitCallback([this] {
    session_active_.store(false);
    RunUnexpectedExitHandler();
  });
  // Published only after the exit callback is set, so a reader through Tunnel() never gets an
  // engine without it.
  tunnel_view_.store(tunnel_.get());
}

TunnelEngine* ConnectionManager::MakeTunnel() {
  // call_once runs the factory at most once: if it returns null, every later tunnel Start fails
  // with kVpnUnavailable without retrying.
  std::call_once(tunnel_once_, [this] {
    if (make_tunnel_) tunnel_ = make_tunnel_();
    WireTunnel();
  });
  return Tunnel();
}

// The handler is copied under handler_mutex_ and called outside it, so a concurrent swap cannot
// destroy the function while it runs.
void ConnectionManager::RunUnexpectedExitHandler() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(handler_mutex_);
    handler = unexpected_exit_handler_;
  }
  if (handler) handler();
}

ConnectionManager::~ConnectionManager() { Teardown(); }

bool ConnectionManager::Fail(const std::string& message, std::string* error) {
  std::cerr << message << std::endl;
  session_active_.store(false);
  if (error != nullptr) *error = message;
  return false;
}

// Picks the engine by the mode of the last Start, so callers must stop before proxy_only_ is
// rewritten.
void ConnectionManager::StopCurrentEngine() {
  if (proxy_only_.load()) {
    if (proxy_) proxy_->Stop();
  } else if (TunnelEngine* tunnel = Tunnel()) {
    tunnel->Stop();
  }
}

bool ConnectionManager::Start(const std::string& config, bool proxy_only, std::string* error) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_active_.exchange(false)) StopCurrentEngine();

  if (!LooksLikeJsonConfig(config)) return Fail(kInvalidConfig, error);
  proxy_only_.store(proxy_only);

  if (proxy_only) {
    if (!proxy_) return Fail(kProxyUnavailable, error);
    // Before the engine runs: a run that ends at once clears it, and that must stay.
    session_active_.store(true);
    const std::string failure = proxy_->Start(config);
    if (!failure.empty()) return Fail(failure, error);
    return true;
  }

  std::cerr << "Starting VPN mode with Tun2Socks..." << std::endl;
  TunnelEngine* tunnel = MakeTunnel();
  if (tunnel == nullptr) return Fail(kVpnUnavailable, error);
  // Set before the engine starts, as in proxy mode.
  session_active_.store(true);
  const std::string result = tunnel->Start(config);
  if (!result.empty()) return Fail(result, error);
  return true;
}

void ConnectionManager::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  session_active_.store(false);
  StopCurrentEngine();
}

// In tunnel mode, the engine answers, so this is false until a tunnel has been made.
bool ConnectionManager::IsRunning() const {
  if (proxy_only_.load()) return session_active_.load();
  TunnelEngine* tunnel = Tunnel();
  return tunnel != nullptr && tunnel->IsConnected();
}

bool ConnectionManager::IsTunnelReady() const {
  if (proxy_only_.load()) return false;
  TunnelEngine* tunnel = Tunnel();
  return tunnel != nullptr && tunnel->IsTunnelAdapterListed();
}

void ConnectionManager::GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) const {
  *uplink = 0;
  *downlink = 0;
  if (proxy_only_.load()) {
    if (proxy_) proxy_->GetTrafficStats(uplink, downlink);
  } else if (TunnelEngine* tunnel = Tunnel()) {
    tunnel->GetTrafficStats(uplink, downlink);
  }
}

// Enter refuses once closed; each successful Enter needs one Leave, and the last Leave wakes
// CloseAndWait.
bool ConnectionManager::Calls::Enter() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  ++running_;
  return true;
}

void ConnectionManager::Calls::Leave() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--running_ == 0) left_.notify_all();
}

void ConnectionManager::Calls::CloseAndWait() {
  std::unique_lock<std::mutex> lock(mutex_);
  closed_ = true;
  left_.wait(lock, [this] { return running_ == 0; });
}

namespace {

// One call into an engine that the teardown must wait for.
template <typename Calls>
class CallScope {
 public:
  // Leave is called only when Enter succeeded, so a refused call never lowers the count.
  explicit CallScope(Calls& calls) : calls_(calls), entered_(calls.Enter()) {}
  ~CallScope() {
    if (entered_) calls_.Leave();
  }
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  Calls& calls_;
  const bool entered_;
};

}  // namespace

int ConnectionManager::MeasureConnectedDelay(const std::string& url) const {
  const CallScope call(calls_);
  if (!call) return -1;
  if (proxy_only_.load()) return proxy_ ? proxy_->MeasureConnectedDelay(url) : -1;
  TunnelEngine* tunnel = Tunnel();
  return tunnel != nullptr ? tunnel->MeasureConnectedDelay(url) : -1;
}

// Always uses the proxy engine, whatever the current mode.
int ConnectionManager::MeasureServerDelay(const std::string& config, const std::string& url) const {
  const CallScope call(calls_);
  if (!call) return -1;
  return proxy_ ? proxy_->MeasureServerDelay(config, url) : -1;
}

std::string ConnectionManager::GetCoreVersion() const {
  const CallScope call(calls_);
  if (!call) return "Unknown";
  return proxy_ ? proxy_->GetCoreVersion() : "Unknown";
}

void ConnectionManager::SetUnexpectedExitHandler(std::function<void()> handler) {
  // Declared before the lock, so the replaced handler is destroyed after handler_mutex_ is
  // released.
  std::function<void()> old;
  std::lock_guard<std::mutex> lock(handler_mutex_);
  old.swap(unexpected_exit_handler_);
  unexpected_exit_handler_ = std::move(handler);
}

void ConnectionManager::Shutdown() {
  session_active_.store(false);
  if (TunnelEngine* tunnel = Tunnel()) tunnel->FinalCleanup();
}

// A repeated call finds null engines and a closed, empty call count, and passes through each step
// without effect.
void ConnectionManager::Teardown() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session_active_.store(false);
    StopCurrentEngine();
  }
  SetUnexpectedExitHandler(nullptr);
  calls_.CloseAndWait();
  // Cleared before the reset, so status calls see no tunnel instead of one being destroyed.
  tunnel_view_.store(nullptr);
  tunnel_.reset();
  proxy_.reset();
}

}  // namespace varnel
