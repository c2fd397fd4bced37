#include "engine/proxy/proxy_service.h"

#include <iostream>

namespace varnel {

ProxyService::ProxyService(os::Os& system) : os_(system) {}

ProxyService::~ProxyService() { Stop(); }

bool ProxyService::Start(const std::string& config) {
  std::cerr << "ProxyService: proxy mode is not available in this build" << std::endl;
  return false;
}

void ProxyService::Stop() {}

void ProxyService::GetTrafficStats(std::uint64_t* uplink, std::uint64_t* downlink) {
  *uplink = 0;
  *downlink = 0;
}

int ProxyService::MeasureConnectedDelay(const std::string& url) { return -1; }

int ProxyService::MeasureServerDelay(const std::string& config, const std::string& url) {
  return -1;
}

std::string ProxyService::GetCoreVersion() { return "Unknown"; }

}  // namespace varnel
