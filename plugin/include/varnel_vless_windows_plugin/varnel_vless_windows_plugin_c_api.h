/*
 * Declares the C entry point the engine calls to register the plugin: exported when
 * FLUTTER_PLUGIN_IMPL is defined, imported otherwise.
 */
#ifndef VARNEL_VLESS_WINDOWS_PLUGIN_C_API_H_
#define VARNEL_VLESS_WINDOWS_PLUGIN_C_API_H_

#ifdef FLUTTER_PLUGIN_IMPL
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#endif

#if defined(__cplusplus)
extern "C" {
#endif

// Registrar handle from the Flutter engine; opaque here.
typedef struct FlutterDesktopPluginRegistrar* FlutterDesktopPluginRegistrarRef;

FLUTTER_PLUGIN_EXPORT void VarnelVlessWindowsPluginRegisterWithRegistrar(
    FlutterDesktopPluginRegistrarRef registrar);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // VARNEL_VLESS_WINDOWS_PLUGIN_C_API_H_
