/*
 * Keeps one ProxySettings behind a mutex. Set and Get let a test write and read it directly, while
 * Query, QueryUiFlags, Apply and NotifyChanged are the os::SystemProxy side used by the code under
 * test. Query can hide the auto-detect flag while QueryUiFlags returns the stored flags unchanged.
 * SetFailing makes Query, QueryUiFlags and Apply fail, but not Set, Get or the notification count.
 */
#pragma once
// The user's proxy settings as a WinINet store would keep them.
#include <mutex>

#include "engine/os/system_proxy.h"

namespace varnel::sim {

class SimSystemProxy : public os::SystemProxy {
 public:
  // Bypasses the failing switch and adds no notification.
  void Set(const os::ProxySettings& settings) {
    std::lock_guard<std::mutex> lock(mutex_);
    settings_ = settings;
  }
  os::ProxySettings Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return settings_;
  }
  // Whether the plain flags query drops kProxyAutoDetect, as WinINet's may; the UI
  // flags keep it. `ui_flags_known` false: the system has no such option.
  void SetFlagsQuery(bool drops_auto_detect, bool ui_flags_known) {
    std::lock_guard<std::mutex> lock(mutex_);
    drops_auto_detect_ = drops_auto_detect;
    ui_flags_known_ = ui_flags_known;
  }
  void SetFailing(bool failing) {
    std::lock_guard<std::mutex> lock(mutex_);
    failing_ = failing;
  }
  int Notifications() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notifications_;
  }

  // The flag is cleared on a copy, so the stored flags keep auto-detect. By default
  // (drops_auto_detect_ true) stored flags with kProxyAutoDetect come back from Query without it.
  std::optional<os::ProxySettings> Query() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return std::nullopt;
    os::ProxySettings shown = settings_;
    if (drops_auto_detect_) shown.flags &= ~os::kProxyAutoDetect;
    return shown;
  }
  // Unfiltered flags: the one place the code under test can see auto-detect when Query drops it.
  std::optional<std::uint32_t> QueryUiFlags() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_ || !ui_flags_known_) return std::nullopt;
    return settings_.flags;
  }
  // The flags are replaced whole, and each absent optional leaves its stored string unchanged. No
  // notification is counted here; the caller must call NotifyChanged itself.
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
  // On by default, so Query drops auto-detect unless SetFlagsQuery says otherwise.
  bool drops_auto_detect_ = true;
  bool ui_flags_known_ = true;
  int notifications_ = 0;
};

}  // namespace varnel::sim
