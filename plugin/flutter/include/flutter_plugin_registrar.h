#pragma once
// The C-level names of the embedding's plugin interface. In a Flutter application they
// come from the embedding; in this tree's test hosts our registrar (below) stands behind
// the handle.
#ifdef FLUTTER_PLUGIN_IMPL
#ifdef _WIN32
#define FLUTTER_PLUGIN_EXPORT __declspec(dllexport)
#else
#define FLUTTER_PLUGIN_EXPORT __attribute__((visibility("default")))
#endif
#else
#ifdef _WIN32
#define FLUTTER_PLUGIN_EXPORT __declspec(dllimport)
#else
#define FLUTTER_PLUGIN_EXPORT
#endif
#endif

typedef struct FlutterDesktopPluginRegistrar* FlutterDesktopPluginRegistrarRef;
