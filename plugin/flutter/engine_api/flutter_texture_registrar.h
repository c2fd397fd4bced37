/*
 * Declares how a plugin registers an external texture with the engine and feeds it frames, as CPU
 * pixel buffers or as GPU surfaces. A FlutterDesktopTextureInfo names the kind of texture and
 * carries, in a union, the matching config of callback and user data. The engine calls that
 * callback with a width and height and gets back a pixel buffer or a surface descriptor, each with
 * a release callback that receives release_context. Registration returns an id that is later used
 * to mark new frames and to unregister the texture.
 */
#ifndef FLUTTER_TEXTURE_REGISTRAR_H_
#define FLUTTER_TEXTURE_REGISTRAR_H_
// External textures a plugin hands to the engine.
#include <stddef.h>
#include <stdint.h>

#include "flutter_export.h"

#if defined(__cplusplus)
extern "C" {
#endif

// Opaque handle to an engine's texture registrar.
typedef struct FlutterDesktopTextureRegistrar* FlutterDesktopTextureRegistrarRef;

// Selects which member of FlutterDesktopTextureInfo's union is read.
typedef enum {
  kFlutterDesktopPixelBufferTexture,
  kFlutterDesktopGpuSurfaceTexture
} FlutterDesktopTextureType;

// Tells how the handle of a FlutterDesktopGpuSurfaceDescriptor is to be taken.
typedef enum {
  kFlutterDesktopGpuSurfaceTypeNone,
  kFlutterDesktopGpuSurfaceTypeDxgiSharedHandle,
  kFlutterDesktopGpuSurfaceTypeD3d11Texture2D
} FlutterDesktopGpuSurfaceType;

// Byte order of a surface's pixels; None gives no format.
typedef enum {
  kFlutterDesktopPixelFormatNone,
  kFlutterDesktopPixelFormatRGBA8888,
  kFlutterDesktopPixelFormatBGRA8888
} FlutterDesktopPixelFormat;

// One frame of CPU pixels of width by height; release_callback is given release_context.
typedef struct {
  const uint8_t* buffer;
  size_t width;
  size_t height;
  void (*release_callback)(void* release_context);
  void* release_context;
} FlutterDesktopPixelBuffer;

// A GPU surface whose handle is read according to the config's FlutterDesktopGpuSurfaceType, with
// its full and visible sizes and pixel format.
typedef struct {
  size_t struct_size;
  void* handle;
  size_t width;
  size_t height;
  size_t visible_width;
  size_t visible_height;
  FlutterDesktopPixelFormat format;
  void (*release_callback)(void* release_context);
  void* release_context;
} FlutterDesktopGpuSurfaceDescriptor;

// Returns the frame for a requested width and height; user_data is the config's pointer.
typedef const FlutterDesktopPixelBuffer* (*FlutterDesktopPixelBufferTextureCallback)(size_t width, size_t height,
                                                                                    void* user_data);

typedef const FlutterDesktopGpuSurfaceDescriptor* (*FlutterDesktopGpuSurfaceTextureCallback)(size_t width,
                                                                                            size_t height,
                                                                                            void* user_data);

// Config for kFlutterDesktopPixelBufferTexture: the frame callback and the pointer it receives.
typedef struct {
  FlutterDesktopPixelBufferTextureCallback callback;
  void* user_data;
} FlutterDesktopPixelBufferTextureConfig;

// Config for kFlutterDesktopGpuSurfaceTexture; type tells how the descriptors' handles are read.
typedef struct {
  size_t struct_size;
  FlutterDesktopGpuSurfaceType type;
  FlutterDesktopGpuSurfaceTextureCallback callback;
  void* user_data;
} FlutterDesktopGpuSurfaceTextureConfig;

// Only the union member matching type is meaningful: kFlutterDesktopPixelBufferTexture uses
// pixel_buffer_config, kFlutterDesktopGpuSurfaceTexture uses gpu_surface_config.
typedef struct {
  FlutterDesktopTextureType type;
  union {
    FlutterDesktopPixelBufferTextureConfig pixel_buffer_config;
    FlutterDesktopGpuSurfaceTextureConfig gpu_surface_config;
  };
} FlutterDesktopTextureInfo;

// The texture's id, or -1 when it could not be registered.
FLUTTER_EXPORT int64_t FlutterDesktopTextureRegistrarRegisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, const FlutterDesktopTextureInfo* info);

// The callback runs once the engine no longer uses the texture.
FLUTTER_EXPORT void FlutterDesktopTextureRegistrarUnregisterExternalTexture(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id, void (*callback)(void* user_data),
    void* user_data);

// Tells the engine that the texture with texture_id has a new frame; returns a bool.
FLUTTER_EXPORT bool FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable(
    FlutterDesktopTextureRegistrarRef texture_registrar, int64_t texture_id);

#if defined(__cplusplus)
}  // extern "C"
#endif

#endif  // FLUTTER_TEXTURE_REGISTRAR_H_
