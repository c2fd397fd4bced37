#include "engine/tunnel/dns_guard.h"

#include <mutex>
#include <optional>
#include <string>

#include "engine/support/tunnel_log.h"

namespace varnel {
namespace {

struct PolicySwitch {
  const char* key;
  const char* name;
  std::optional<os::RegistryValue> previous;  // with its own type, whatever it was
  bool key_created = false;
};

struct PolicyState {
  std::mutex mutex;
  bool applied = false;
  PolicySwitch switches[2] = {
      {"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", "DisableSmartNameResolution", std::nullopt, false},
      {"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters", "DisableParallelAandAAAA", std::nullopt, false},
  };
};

PolicyState& Policy() {
  // Never destroyed: the exit teardown restores through it.
  static PolicyState* const state = new PolicyState();
  return *state;
}

}  // namespace

DnsGuard& DnsGuard::Instance() {
  static DnsGuard* const guard = new DnsGuard();
  return *guard;
}

bool DnsGuard::Install(std::uint64_t luid) {
  Remove();
  if (luid == 0) {
    TunnelLog("dns-guard: missing Varnel LUID");
    return false;
  }
  return false;  // the filter set comes with the filter-engine layer
}

void DnsGuard::Remove() {}

void ApplyResolverPolicy(const os::Os& system) {
  PolicyState& state = Policy();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (system.registry != nullptr && !state.applied) {
    for (PolicySwitch& entry : state.switches) {
      entry.key_created = !system.registry->KeyExists(entry.key);
      entry.previous = system.registry->ReadValue(entry.key, entry.name);
      system.registry->WriteValue(entry.key, entry.name, os::DwordValue(1), true);
    }
  }
  state.applied = true;
  TunnelLog("dns-guard: SMHNR / parallel DNS disabled for tunnel session");
}

void RestoreResolverPolicy(const os::Os& system) {
  PolicyState& state = Policy();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (!state.applied) return;
  bool restored = system.registry != nullptr;
  for (PolicySwitch& entry : state.switches) {
    if (system.registry == nullptr) break;
    const bool ok = entry.previous ? system.registry->WriteValue(entry.key, entry.name, *entry.previous, false)
                                   : (system.registry->DeleteValue(entry.key, entry.name) ||
                                      !system.registry->ReadValue(entry.key, entry.name));
    if (!ok) {
      restored = false;
      continue;
    }
    // A key that only existed for the switch goes with it.
    if (entry.key_created) system.registry->DeleteKeyIfEmpty(entry.key);
  }
  if (!restored) {
    TunnelLog("dns-guard: SMHNR policy not restored; kept for the next try");
    return;
  }
  state.applied = false;
  for (PolicySwitch& entry : state.switches) {
    entry.previous.reset();
    entry.key_created = false;
  }
  TunnelLog("dns-guard: SMHNR policy restored");
}

void RestoreResolverPolicy() { RestoreResolverPolicy(os::SystemOs()); }

}  // namespace varnel
