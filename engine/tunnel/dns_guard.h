#pragma once
// The filters that keep DNS (port 53), the two public resolvers Xray uses, and IPv6 off
// every interface but the tunnel's while it is up, and the two resolver switches that
// stop Windows from asking every adapter.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/os/system_os.h"
#include "engine/tunnel/undo_record.h"

namespace varnel {

class DnsGuard {
 public:
  static DnsGuard& Instance();
  // True when the filter set exempting the tunnel adapter `luid` is in force; only the
  // program at `xray_path` reaches 8.8.8.8 and 1.1.1.1 outside it, for DNS. The session
  // is dynamic: the filters end with this process, however it ends.
  bool Install(const os::Os& system, std::uint64_t luid, const std::string& xray_path);
  // Deletes what this process installed and closes the session.
  void Remove();
  bool Installed() const { return installed_; }
  // Lets go of the session without deleting through it (a process's end).
  void ForgetMemory();

 private:
  std::unique_ptr<os::FilterSession> session_;
  bool installed_ = false;
  std::uint64_t filter_ids_[16] = {};
  int count_ = 0;
};

// Deletes every filter left in the guard's sublayer, and the sublayer and provider, by
// an earlier version whose filters outlived their process.
void PurgeDnsGuardLeftovers(const os::Os& system);

// Saves and sets "DisableSmartNameResolution" and "DisableParallelAandAAAA" to 1.
void ApplyResolverPolicy(const os::Os& system);
// Takes over switches a process that is gone had set (from its undo journal), so the
// next restore puts them back; the keys and names must be the two switches'.
void AdoptResolverPolicy(const std::vector<SwitchRecord>& records);
// Drops what this process holds of the switches' earlier values (a process's end).
void ForgetResolverPolicyMemory();
// Puts them back as they were, if this process set them.
void RestoreResolverPolicy(const os::Os& system);

}  // namespace varnel
