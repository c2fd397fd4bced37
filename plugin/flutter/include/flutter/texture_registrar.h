#pragma once
#include <flutter_texture_registrar.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <variant>

namespace flutter {

// A texture whose frames are pixel buffers the plugin fills.
class PixelBufferTexture {
 public:
  typedef std::function<const FlutterDesktopPixelBuffer*(size_t width, size_t height)> CopyBufferCallback;

  explicit PixelBufferTexture(CopyBufferCallback copy_buffer_callback)
      : copy_buffer_callback_(std::move(copy_buffer_callback)) {}
  const CopyBufferCallback& copy_buffer_callback() const { return copy_buffer_callback_; }

 private:
  const CopyBufferCallback copy_buffer_callback_;
};

// A texture whose frames are GPU surfaces the plugin shares.
class GpuSurfaceTexture {
 public:
  typedef std::function<const FlutterDesktopGpuSurfaceDescriptor*(size_t width, size_t height)>
      ObtainDescriptorCallback;

  GpuSurfaceTexture(FlutterDesktopGpuSurfaceType surface_type, ObtainDescriptorCallback obtain_descriptor_callback)
      : surface_type_(surface_type), obtain_descriptor_callback_(std::move(obtain_descriptor_callback)) {}
  const ObtainDescriptorCallback& obtain_descriptor_callback() const { return obtain_descriptor_callback_; }
  FlutterDesktopGpuSurfaceType surface_type() const { return surface_type_; }

 private:
  const FlutterDesktopGpuSurfaceType surface_type_;
  const ObtainDescriptorCallback obtain_descriptor_callback_;
};

typedef std::variant<PixelBufferTexture, GpuSurfaceTexture> TextureVariant;

// Hands external textures to the engine.
class TextureRegistrar {
 public:
  virtual ~TextureRegistrar() = default;
  // The texture's id, or -1.
  virtual int64_t RegisterTexture(TextureVariant* texture) = 0;
  virtual bool MarkTextureFrameAvailable(int64_t texture_id) = 0;
  // The callback runs once the engine no longer uses the texture.
  virtual void UnregisterTexture(int64_t texture_id, std::function<void()> callback) = 0;
  // Deprecated in Flutter's API: waits for nothing.
  virtual bool UnregisterTexture(int64_t texture_id) = 0;
};

}  // namespace flutter
