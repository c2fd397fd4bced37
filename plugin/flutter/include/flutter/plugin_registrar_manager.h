#pragma once
#include <map>
#include <memory>
#include <mutex>

#include "../flutter_plugin_registrar.h"
#include "plugin_registrar.h"

namespace flutter {

// One wrapper registrar per core registrar handle, for the life of its engine.
class PluginRegistrarManager {
 public:
  static PluginRegistrarManager* GetInstance();
  PluginRegistrarManager(const PluginRegistrarManager&) = delete;
  PluginRegistrarManager& operator=(const PluginRegistrarManager&) = delete;

  template <class T>
  T* GetRegistrar(FlutterDesktopPluginRegistrarRef registrar_ref) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = registrars_.find(registrar_ref);
    if (it != registrars_.end()) return static_cast<T*>(it->second.get());
    auto wrapper = std::make_unique<T>(registrar_ref);
    T* raw = wrapper.get();
    registrars_[registrar_ref] = std::move(wrapper);
    SetDestructionHandler(registrar_ref);
    return raw;
  }
  // Destroys every registrar and with it their plugins (an engine's shutdown).
  void Reset();

 private:
  PluginRegistrarManager() = default;
  void SetDestructionHandler(FlutterDesktopPluginRegistrarRef registrar_ref);
  void Destroy(FlutterDesktopPluginRegistrarRef registrar_ref);
  std::mutex mutex_;
  std::map<FlutterDesktopPluginRegistrarRef, std::unique_ptr<PluginRegistrar>> registrars_;
};

}  // namespace flutter
