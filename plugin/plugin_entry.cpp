// Plugin entry point. The channels and workers register here once they exist; the
// engine is already linked so that the library's size and imports are the real ones.
#include "varnel_vless_windows_plugin/varnel_vless_windows_plugin_c_api.h"

#include "engine/tunnel/connection_manager.h"

void VarnelVlessWindowsPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar) {
  (void)registrar;
  varnel::ConnectionManager::Instance();
}
