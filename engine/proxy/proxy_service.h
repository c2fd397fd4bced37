#pragma once
#include <cstdint>
#include <string>

#include "engine/os/system_os.h"
#include "engine/proxy/proxy_engine.h"

namespace varnel {

// Proxy mode: Xray with the user's configuration behind the system proxy.
class ProxyService : public ProxyEngine {
 public:
  explicit ProxyService(os::Os& system);
  ~ProxyService() override;

  bool Start(const std::string& config) override;
  void Stop() override;
  void GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) override;
  int MeasureConnectedDelay(const std::string& url) override;
  int MeasureServerDelay(const std::string& config, const std::string& url) override;
  std::string GetCoreVersion() override;

 private:
  os::Os& os_;
};

}  // namespace varnel
