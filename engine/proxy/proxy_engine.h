#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace varnel {

// A proxy start that could not even launch Xray.
constexpr char kProxyStartFailed[] =
    "Could not start proxy mode. Ensure xray.exe is in the xray folder next to varnel.exe.";

// What the connection manager needs of the proxy-mode engine.
class ProxyEngine {
 public:
  virtual ~ProxyEngine() = default;
  // Waits until the run's Xray is running or has failed; the failure's text for the
  // user (empty once it runs).
  virtual std::string Start(const std::string& config) = 0;
  virtual void Stop() = 0;
  virtual void GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) = 0;
  virtual int MeasureConnectedDelay(const std::string& url) = 0;
  virtual int MeasureServerDelay(const std::string& config, const std::string& url) = 0;
  virtual std::string GetCoreVersion() = 0;
  // Runs on the engine's worker when a run ends on its own (Xray exited after Start
  // saw it running), after the system proxy went back; never for a Stop or a failed
  // Start. It must not call Start or Stop.
  virtual void SetRunEndCallback(std::function<void()> callback) = 0;
};

}  // namespace varnel
