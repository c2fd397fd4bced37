#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace varnel {

// What the connection manager needs of the proxy-mode engine.
class ProxyEngine {
 public:
  virtual ~ProxyEngine() = default;
  virtual bool Start(const std::string& config) = 0;
  virtual void Stop() = 0;
  virtual void GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) = 0;
  virtual int MeasureConnectedDelay(const std::string& url) = 0;
  virtual int MeasureServerDelay(const std::string& config, const std::string& url) = 0;
  virtual std::string GetCoreVersion() = 0;
  // Runs on the engine's worker when a run ends on its own (Xray exited, or the run
  // failed after Start accepted it), after the system proxy went back; never for a
  // Stop. It must not call Start or Stop.
  virtual void SetRunEndCallback(std::function<void()> callback) = 0;
};

}  // namespace varnel
