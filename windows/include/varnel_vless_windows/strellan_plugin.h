#ifndef VARNEL_VLESS_WINDOWS_STRELLAN_PLUGIN_H_
#define VARNEL_VLESS_WINDOWS_STRELLAN_PLUGIN_H_
// The plugin's entry points, as the application's generated plugin registrant calls them.
#include <flutter_plugin_registrar.h>

#ifndef FLUTTER_PLUGIN_EXPORT
#if !defined(_WIN32)
#define FLUTTER_PLUGIN_EXPORT __attribute__((visibility("default")))  // host builds
#elif defined(FLUTTER_PLUGIN_IMPL)
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif
#endif

#if defined(__cplusplus)
extern "C" {
#endif

FLUTTER_PLUGIN_EXPORT void StrellanPluginRegisterWithRegistrar(FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"

namespace flutter {
class PluginRegistrar;
}

// For callers that hold the wrapper's registrar; it must be the Windows registrar.
FLUTTER_PLUGIN_EXPORT void StrellanPluginRegisterWithRegistrar(flutter::PluginRegistrar* registrar);
#endif

#endif  // VARNEL_VLESS_WINDOWS_STRELLAN_PLUGIN_H_
