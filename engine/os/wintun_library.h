#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

#include "engine/os/filter_engine.h"

namespace varnel::os {

// The Wintun driver library, loaded at run time by full path; three entry points.
class WintunLibrary {
 public:
  enum class LoadResult { kLoaded, kLoadFailed, kMissingExports };
  struct Load {
    LoadResult result = LoadResult::kLoadFailed;
    std::uint32_t error = 0;  // the system's code when loading failed
  };

  virtual ~WintunLibrary() = default;
  // Loads the library at `dll` and resolves WintunCreateAdapter, WintunOpenAdapter and
  // WintunCloseAdapter; a library missing one of them is released again.
  virtual Load LoadFrom(const std::filesystem::path& dll) = 0;
  virtual void Unload() = 0;
  // The library's opaque adapter handle, or null with the thread's last error in `error`.
  virtual void* OpenAdapter(const std::string& name, std::uint32_t* error) = 0;
  virtual void* CreateAdapter(const std::string& name, const std::string& tunnel_type, const Guid& requested,
                              std::uint32_t* error) = 0;
  virtual void CloseAdapter(void* adapter) = 0;
};

}  // namespace varnel::os
