#pragma once
#include <memory>
#include <set>

#include "../flutter_plugin_registrar.h"
#include "binary_messenger.h"

namespace flutter {

// What a registrar owns for its engine; destroyed with it.
class Plugin {
 public:
  virtual ~Plugin() = default;
};

class PluginRegistrar {
 public:
  explicit PluginRegistrar(FlutterDesktopPluginRegistrarRef core_registrar);
  virtual ~PluginRegistrar();
  PluginRegistrar(const PluginRegistrar&) = delete;
  PluginRegistrar& operator=(const PluginRegistrar&) = delete;

  BinaryMessenger* messenger() { return messenger_; }
  // The registrar destroys the plugin when it is destroyed itself.
  void AddPlugin(std::unique_ptr<Plugin> plugin);
  FlutterDesktopPluginRegistrarRef registrar() const { return registrar_; }

 protected:
  void ClearPlugins();

 private:
  FlutterDesktopPluginRegistrarRef registrar_;
  BinaryMessenger* messenger_;
  std::set<std::unique_ptr<Plugin>> plugins_;
};

}  // namespace flutter
