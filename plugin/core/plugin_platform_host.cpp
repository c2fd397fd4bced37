// The host's plugin platform: a headless, unelevated process without windows.
#include "plugin/core/plugin_platform.h"

namespace varnel::plugin {
namespace {

class HostPluginPlatform : public CommonPluginPlatform {
 public:
  bool IsProcessElevated() override { return false; }
  bool RequestElevationRestart() override { return false; }
  void DebugOutput(const std::string&) override {}
  std::uint32_t RegisterUiMessage(const std::string&) override { return 0; }
  bool PostToTopLevelWindow(void*, std::uint32_t) override { return false; }
};

}  // namespace

PluginPlatform& SystemPluginPlatform() {
  static HostPluginPlatform* const platform = new HostPluginPlatform();
  return *platform;
}

}  // namespace varnel::plugin
