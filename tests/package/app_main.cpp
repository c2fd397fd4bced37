// What a generated application does with this package: the plugin registrant, as the
// Flutter tool writes it for pluginClass StrellanPlugin, and an engine that hands out
// registrars.
#include <compat_engine.h>
#include <flutter/plugin_registry.h>
#include <varnel_vless_windows/strellan_plugin.h>

#include <memory>
#include <string>

namespace {

void RegisterPlugins(flutter::PluginRegistry* registry) {
  StrellanPluginRegisterWithRegistrar(registry->GetRegistrarForPlugin("StrellanPlugin"));
}

class NullMessenger : public flutter::BinaryMessenger {
 public:
  void Send(const std::string&, const uint8_t*, size_t, flutter::BinaryReply) const override {}
  void SetMessageHandler(const std::string&, flutter::BinaryMessageHandler) override {}
};

class Engine : public flutter::PluginRegistry {
 public:
  FlutterDesktopPluginRegistrarRef GetRegistrarForPlugin(const std::string&) override { return registrar_.ref(); }

 private:
  NullMessenger messenger_;
  flutter_compat::HostRegistrar registrar_{&messenger_, nullptr};
};

}  // namespace

int main(int argc, char**) {
  if (argc > 1) {  // built, not run: the package check only installs it
    Engine engine;
    RegisterPlugins(&engine);
  }
  return 0;
}
