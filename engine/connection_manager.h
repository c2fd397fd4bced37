#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "engine/proxy/proxy_engine.h"
#include "engine/tunnel/tunnel_engine.h"

namespace varnel {

// The engine's one entry point: validates configurations, chooses the engine of the
// requested mode, serialises start and stop, and relays the end of tunnel sessions.
class ConnectionManager {
 public:
  // The process-wide manager, made on first use with the real engines; torn down at exit.
  static ConnectionManager& Instance();

  using TunnelFactory = std::function<std::unique_ptr<TunnelEngine>()>;

  // Either engine may be null; every operation tolerates that.
  ConnectionManager(std::unique_ptr<ProxyEngine> proxy, std::unique_ptr<TunnelEngine> tunnel);
  // The tunnel engine is made by the first tunnel start: making it claims the adapter
  // and replays a dead session's journal, which a process that never tunnels (the
  // application while the service runs its tunnels) must not do.
  ConnectionManager(std::unique_ptr<ProxyEngine> proxy, TunnelFactory make_tunnel);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  bool Start(const std::string& config, bool proxy_only, std::string* error = nullptr);
  void Stop();

  bool IsSessionActive() const { return session_active_.load(); }
  bool IsRunning() const;
  bool IsTunnelReady() const;
  void GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) const;
  int MeasureConnectedDelay(const std::string& url) const;
  int MeasureServerDelay(const std::string& config, const std::string& url) const;
  std::string GetCoreVersion() const;

  // Runs on the tunnel's connect worker thread at the end of every tunnel session (and
  // on the proxy worker at the end of a proxy run). It must not call Start or Stop. May
  // be swapped at any time; a handler already running finishes on its own copy.
  void SetUnexpectedExitHandler(std::function<void()> handler);

  // Exit-time teardown: stops the session, drops the handler, destroys both engines.
  void Teardown();

  // The service's last word at its stop: clears the session flag and runs the tunnel
  // engine's final clean-up. Takes no lock, so it cannot wait behind a stuck request.
  void Shutdown();

 private:
  bool Fail(const std::string& message, std::string* error);
  void StopCurrentEngine();
  void WireTunnel();
  void RunUnexpectedExitHandler();
  // The tunnel engine when it has been made; null before.
  TunnelEngine* Tunnel() const { return tunnel_view_.load(); }
  TunnelEngine* MakeTunnel();

  std::atomic<bool> session_active_{false};
  // Written only under mutex_ by Start; read by status calls from any thread.
  std::atomic<bool> proxy_only_{false};
  std::unique_ptr<ProxyEngine> proxy_;
  std::unique_ptr<TunnelEngine> tunnel_;
  TunnelFactory make_tunnel_;
  std::once_flag tunnel_once_;
  std::atomic<TunnelEngine*> tunnel_view_{nullptr};
  std::function<void()> unexpected_exit_handler_;
  std::mutex handler_mutex_;
  std::mutex mutex_;
  // Delay probes and version reads run outside mutex_ (a probe takes seconds); the
  // teardown waits for those in flight before the engines go, and refuses new ones.
  class Calls {
   public:
    bool Enter();
    void Leave();
    void CloseAndWait();

   private:
    std::mutex mutex_;
    std::condition_variable left_;
    int running_ = 0;
    bool closed_ = false;
  };
  mutable Calls calls_;
};

// True when the text's first non-blank character opens a JSON object or array.
bool LooksLikeJsonConfig(const std::string& config);

}  // namespace varnel
