#pragma once
// The user's proxy settings as a WinINet store would keep them.
#include <mutex>

#include "engine/os/system_proxy.h"

namespace varnel::sim {

class SimSystemProxy : public os::SystemProxy {
 public:
  void Set(const os::ProxySettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
  }
  os::ProxySettings Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  int Notifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
  }

  std::optional<os::ProxySettings> Query() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return std::nullopt;
    return settings_;
  }
  bool Apply(std::uint32_t flags, const std::optional<std::string>& server, const std::optional<std::string>& bypass,
             const std::optional<std::string>& auto_config_url) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return false;
    settings_.flags = flags;
    if (server) settings_.server = *server;
    if (bypass) settings_.bypass = *bypass;
    if (auto_config_url) settings_.auto_config_url = *auto_config_url;
    return true;
  }
  void NotifyChanged() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++notifications_;
  }

 private:
  std::mutex mutex_;
  os::ProxySettings settings_;
  bool failing_ = false;
  int notifications_ = 0;
};

}  // namespace varnel::sim
