#pragma once
// The filters that keep DNS (port 53) off every interface but the tunnel's while it is
// up, and the two resolver switches that stop Windows from asking every adapter.
#include <cstdint>

#include "engine/os/system_os.h"

namespace varnel {

class DnsGuard {
 public:
  static DnsGuard& Instance();
  // True when the filter set for the tunnel adapter `luid` is in force.
  bool Install(std::uint64_t luid);
  // Deletes what this process installed.
  void Remove();
};

// Saves and sets "DisableSmartNameResolution" and "DisableParallelAandAAAA" to 1.
void ApplyResolverPolicy(const os::Os& system);
// Puts them back as they were, if this process set them.
void RestoreResolverPolicy(const os::Os& system);
// The same on the process-wide OS set.
void RestoreResolverPolicy();

}  // namespace varnel
