/*
 * Declares the Windows embedding's C interface: an engine is created from
 * FlutterDesktopEngineProperties, run at an entry point and destroyed, and view controllers
 * attached to it give a view and that view's HWND. Through the engine a host reaches its
 * messenger, its texture registrar and one plugin registrar per plugin name; through a registrar a
 * plugin reaches views and registers delegates for the top-level window's messages. Hosts pass
 * window messages on through a controller or the engine. On builds without _WIN32 the Windows
 * types come from the compat header, so the same declarations compile there.
 */
#ifndef FLUTTER_WINDOWS_H_
#define FLUTTER_WINDOWS_H_
// The Windows embedding: engines, views and their windows, and the top-level window's
// messages for plugins.
#include <stddef.h>
#include <stdint.h>

#ifdef _WIN32
#include <dxgi.h>
#include <windows.h>
#else
#include "../compat/host_windows_types.h"  // the host build has no <windows.h>
#endif

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

// Opaque handles for a view controller, a view and an engine.
typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;
typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;
// A view is identified by a 64-bit signed integer.
typedef int64_t FlutterDesktopViewId;

// Paths are wide strings while the entrypoint and its arguments are narrow; dart_entrypoint_argc
// counts the entries of dart_entrypoint_argv.
typedef struct {
  const wchar_t* assets_path;
  const wchar_t* icu_data_path;
  const wchar_t* aot_library_path;
  const char* dart_entrypoint;
  int dart_entrypoint_argc;
  const char** dart_entrypoint_argv;
} FlutterDesktopEngineProperties;

// Creates a view controller of width by height pixels for engine.
FLUTTER_EXPORT FlutterDesktopViewControllerRef FlutterDesktopViewControllerCreate(int width, int height,
                                                                                  FlutterDesktopEngineRef engine);

// Destroys a controller made by FlutterDesktopViewControllerCreate.
FLUTTER_EXPORT void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller);

// The id of the controller's view, which FlutterDesktopPluginRegistrarGetViewById accepts.
FLUTTER_EXPORT FlutterDesktopViewId FlutterDesktopViewControllerGetViewId(FlutterDesktopViewControllerRef controller);

// The engine the controller was created with.
FLUTTER_EXPORT FlutterDesktopEngineRef FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller);

// The controller's view, from which its HWND and graphics adapter are read.
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);

// Asks the controller's view to draw again.
FLUTTER_EXPORT void FlutterDesktopViewControllerForceRedraw(FlutterDesktopViewControllerRef controller);

// Offers a top-level window message to the controller; result is the slot for the message's
// answer.
FLUTTER_EXPORT bool FlutterDesktopViewControllerHandleTopLevelWindowProc(FlutterDesktopViewControllerRef controller,
                                                                        HWND hwnd, UINT message, WPARAM wparam,
                                                                        LPARAM lparam, LRESULT* result);

// Creates an engine from the given properties.
FLUTTER_EXPORT FlutterDesktopEngineRef FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* engine_properties);

// Destroys an engine; the bool reports the outcome.
FLUTTER_EXPORT bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);

// Runs the engine; entry_point names the Dart entrypoint.
FLUTTER_EXPORT bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine, const char* entry_point);

// Processes the engine's pending messages; returns a 64-bit unsigned value.
FLUTTER_EXPORT uint64_t FlutterDesktopEngineProcessMessages(FlutterDesktopEngineRef engine);

// Makes the engine reload the system's fonts.
FLUTTER_EXPORT void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

// The registrar for the plugin named plugin_name in this engine.
FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine,
                                                                                       const char* plugin_name);

// The engine's messenger, as used by channels.
FLUTTER_EXPORT FlutterDesktopMessengerRef FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine);

// The engine's texture registrar, as used for external textures.
FLUTTER_EXPORT FlutterDesktopTextureRegistrarRef FlutterDesktopEngineGetTextureRegistrar(FlutterDesktopEngineRef engine);

// Sets a callback that is given user_data when the engine's next frame is produced.
FLUTTER_EXPORT void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine, void (*callback)(void*),
                                                             void* user_data);

// The window that hosts the view.
FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

// The DXGI adapter used to draw the view.
FLUTTER_EXPORT IDXGIAdapter* FlutterDesktopViewGetGraphicsAdapter(FlutterDesktopViewRef view);

// Passes a message of a window other than the view's to the engine; result is the slot for the
// answer.
FLUTTER_EXPORT bool FlutterDesktopEngineProcessExternalWindowMessage(FlutterDesktopEngineRef engine, HWND hwnd,
                                                                     UINT msg, WPARAM wparam, LPARAM lparam,
                                                                     LRESULT* result);

// The first view, the implicit one; null when the engine runs without a view.
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar);

// The registrar's view with the given view_id.
FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetViewById(FlutterDesktopPluginRegistrarRef registrar,
                                                                             FlutterDesktopViewId view_id);

// Offered the top-level window's messages before the window sees them; true with
// *result set answers the message.
typedef bool (*FlutterDesktopWindowProcCallback)(HWND hwnd, UINT uMsg, WPARAM wParam, LPARAM lParam, void* user_data,
                                                  LRESULT* result);

// Registers a delegate that is given user_data with each top-level window message.
FLUTTER_EXPORT void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate, void* user_data);

// Removes a delegate, identified only by its function pointer.
FLUTTER_EXPORT void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate);

// The DPI of the window hwnd.
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForHWND(HWND hwnd);

// The DPI of the given monitor.
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);

// Resynchronizes the process's output streams.
FLUTTER_EXPORT void FlutterDesktopResyncOutputStreams();

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_WINDOWS_H_
