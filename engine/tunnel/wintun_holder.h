#pragma once
// The persistent "Varnel" Wintun adapter: opened or created once per process and held
// until it exits, so every connect of the process uses the same adapter; around it,
// the removal of orphan adapters earlier runs left, and the network profile's name.
#include <cstdint>
#include <mutex>
#include <string>

#include "engine/os/system_os.h"

namespace varnel {

// Whether a network device is an orphan to remove: a numbered duplicate of the tunnel
// adapter, or a Wintun adapter of an earlier run; never this system's own persistent
// adapter, never another product's.
bool IsOrphanAdapter(const os::NetDevice& device);

// The adapter the holder creates, told by the GUID it asks Wintun for ("{...}", any case).
bool IsHolderAdapterGuid(const std::string& guid);

class WintunHolder {
 public:
  static WintunHolder& Instance();
  // True when the adapter handle is held (already, or opened or created now).
  bool EnsureAdapter(const os::Os& system);
  // Removes the orphan adapters; returns how many went.
  int PurgeOrphanAdapters(const os::Os& system);
  // Gives the tunnel's network profile the name "Varnel Network".
  void RenameNetworkProfile(const os::Os& system);
  // Closes the adapter and releases the library (process exit).
  void Release();
  // Drops, without calling it, a library that is going away (a simulated machine's).
  void Forget(const os::WintunLibrary* library);

 private:
  bool EnsureLibraryLoaded(const os::Os& system);

  std::mutex mutex_;
  os::WintunLibrary* library_ = nullptr;  // set once loaded
  void* adapter_ = nullptr;
};

}  // namespace varnel
