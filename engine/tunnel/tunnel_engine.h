#pragma once
#include <cstdint>
#include <functional>
#include <string>

namespace varnel {

// What the connection manager needs of the tunnel-mode engine.
class TunnelEngine {
 public:
  virtual ~TunnelEngine() = default;
  // Empty when the session was accepted (the connect goes on in the background).
  virtual std::string Start(const std::string& config) = 0;
  virtual void Stop() = 0;
  virtual bool IsConnected() const = 0;
  virtual bool IsTunnelAdapterListed() = 0;
  virtual void GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) = 0;
  // Run on the connect worker's thread whenever a session ends.
  virtual void SetExitCallback(std::function<void()> callback) = 0;
  virtual int MeasureConnectedDelay(const std::string& url) = 0;
  // Last clean-up when the service stops: ends the children and restores the network
  // without joining the engine's threads.
  virtual void FinalCleanup() = 0;
};

}  // namespace varnel
