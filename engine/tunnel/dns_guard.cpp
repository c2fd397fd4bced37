#include "engine/tunnel/dns_guard.h"

#include <algorithm>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string>

#include "engine/support/tunnel_log.h"
#include "engine/tunnel/undo_journal.h"

namespace varnel {
namespace {

// One lock for the guard and the resolver switches: they go in and come off together.
std::mutex& GuardMutex() {
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

struct PolicySwitch {
  const char* key;
  const char* name;
  std::optional<os::RegistryValue> previous;  // with its own type, whatever it was
  bool key_created = false;
  bool written = false;  // by this process: only then is there anything to put back
};

struct PolicyState {
  bool applied = false;
  PolicySwitch switches[2] = {
      {"SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient", "DisableSmartNameResolution", std::nullopt, false},
      {"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters", "DisableParallelAandAAAA", std::nullopt, false},
  };
};

// Deleted by someone else. An unreadable registry shows no value either, so the key
// (or its parent, when the key went too) must be seen first.
bool AlreadyGone(os::Registry& registry, const std::string& key, const char* name) {
  if (!registry.KeyExists(key) && !registry.KeyExists(key.substr(0, key.rfind('\\')))) return false;
  return !registry.ReadValue(key, name);
}

PolicyState& Policy() {
  // Never destroyed: the exit teardown restores through it.
  static PolicyState* const state = new PolicyState();
  return *state;
}


// {C47D2B90-1E6A-4F31-9B52-3D8E71A0C6F5} and {C47D2B90-1E6A-4F30-9B52-3D8E71A0C6F5}
const os::Guid kProviderKey{0xC47D2B90, 0x1E6A, 0x4F31, {0x9B, 0x52, 0x3D, 0x8E, 0x71, 0xA0, 0xC6, 0xF5}};
const os::Guid kSublayerKey{0xC47D2B90, 0x1E6A, 0x4F30, {0x9B, 0x52, 0x3D, 0x8E, 0x71, 0xA0, 0xC6, 0xF5}};
// The highest: arbitrated first, so no other product's hard permit overrides its blocks.
constexpr std::uint16_t kSublayerWeight = 0xFFFF;
// Within the sublayer the heaviest matching filter decides: Xray's DNS to its resolvers,
// then every other DNS and the resolvers' addresses, then IPv6 that stays on the LAN,
// then the rest of IPv6.
constexpr std::uint8_t kPermitWeight = 15;
constexpr std::uint8_t kBlockWeight = 8;
constexpr std::uint8_t kLocalIpv6Weight = 4;
constexpr std::uint8_t kIpv6BlockWeight = 2;
constexpr std::uint32_t kResolvers[] = {0x08080808u, 0x01010101u};
constexpr std::uint8_t kUdp = 17;
constexpr std::uint8_t kTcp = 6;

// A filter of the guard's sublayer, its conditions to come.
os::FilterSpec GuardFilter(const char* name, os::FilterLayer layer, std::uint8_t weight, bool permit) {
  os::FilterSpec spec;
  spec.name = name;
  spec.layer = layer;
  spec.sublayer = kSublayerKey;
  spec.weight = weight;
  spec.permit = permit;
  return spec;
}

// DNS (port 53) over `protocol`.
os::FilterSpec DnsFilter(const char* name, os::FilterLayer layer, std::uint8_t weight, bool permit, std::uint8_t protocol) {
  os::FilterSpec spec = GuardFilter(name, layer, weight, permit);
  spec.conditions.push_back({os::FilterField::kIpProtocol, false, protocol});
  spec.conditions.push_back({os::FilterField::kRemotePort, false, 53});
  return spec;
}

os::FilterCondition Ipv6Prefix(std::initializer_list<std::uint8_t> head, std::uint8_t length) {
  os::FilterCondition condition{os::FilterField::kRemoteAddressV6};
  std::copy(head.begin(), head.end(), condition.address6.begin());
  condition.prefix_length = length;
  return condition;
}

// On every interface but the tunnel adapter `luid`.
os::FilterSpec OffTunnel(const char* name, os::FilterLayer layer, std::uint8_t weight, bool permit, std::uint64_t luid) {
  os::FilterSpec spec = GuardFilter(name, layer, weight, permit);
  spec.conditions.push_back({os::FilterField::kLocalInterface, true, luid});
  return spec;
}

}  // namespace

DnsGuard& DnsGuard::Instance() {
  // Never destroyed: the exit teardown removes through it.
  static DnsGuard* const guard = new DnsGuard();
  return *guard;
}

bool DnsGuard::Install(const os::Os& system, std::uint64_t luid, const std::string& xray_path) {
  Remove();
  std::lock_guard<std::mutex> lock(GuardMutex());
  if (luid == 0) {
    TunnelLog("dns-guard: missing Varnel LUID");
    return false;
  }
  std::uint32_t error = 0;
  session_ = system.filters ? system.filters->Open(true, &error) : nullptr;
  if (!session_) {
    TunnelLog("dns-guard: FwpmEngineOpen failed " + std::to_string(error));
    return false;
  }
  session_->BeginTransaction();
  session_->AddProvider(kProviderKey, "Varnel");
  const std::uint32_t sublayer = session_->AddSublayer(kSublayerKey, "Varnel DNS Guard", kSublayerWeight);
  if (sublayer != 0 && sublayer != os::kFilterAlreadyExists) {
    TunnelLog("dns-guard: SubLayerAdd failed " + std::to_string(sublayer));
    session_->AbortTransaction();
    session_.reset();
    return false;
  }
  count_ = 0;
  bool failed = false;
  // After a failure nothing more is added: the transaction is aborted as a whole.
  auto add = [&](const os::FilterSpec& spec, const std::string& failure, const std::string& detail) {
    if (failed) return;
    std::uint64_t id = 0;
    const std::uint32_t result = count_ >= 16 ? 1u : session_->AddFilter(spec, &id);
    if (result != 0) {
      TunnelLog(failure + std::to_string(result) + detail);
      failed = true;
      return;
    }
    filter_ids_[count_++] = id;
  };
  for (std::uint32_t resolver : kResolvers) {
    for (std::uint8_t protocol : {kUdp, kTcp}) {
      os::FilterSpec spec =
          DnsFilter("Varnel allow Xray DNS bypass", os::FilterLayer::kConnectV4, kPermitWeight, true, protocol);
      spec.conditions.push_back({os::FilterField::kRemoteAddressV4, false, resolver});
      // Xray's own lookups, not every program's: their routes lead outside the tunnel.
      os::FilterCondition app{os::FilterField::kAppId};
      app.app = xray_path;
      spec.conditions.push_back(app);
      add(spec, "dns-guard: permit filter failed ", "");
    }
  }
  for (os::FilterLayer layer : {os::FilterLayer::kConnectV4, os::FilterLayer::kConnectV6}) {
    for (std::uint8_t protocol : {kUdp, kTcp}) {
      os::FilterSpec spec = DnsFilter("Varnel DNS leak guard", layer, kBlockWeight, false, protocol);
      spec.conditions.push_back({os::FilterField::kLocalInterface, true, luid});
      add(spec, "dns-guard: FwpmFilterAdd failed ",
          std::string(layer == os::FilterLayer::kConnectV4 ? " v4" : " v6") + (protocol == kUdp ? " udp" : " tcp"));
    }
  }
  // Anything else to the two resolvers (a browser's DNS over HTTPS to 1.1.1.1, say)
  // would follow their routes outside the tunnel.
  os::FilterSpec resolvers =
      OffTunnel("Varnel resolver route guard", os::FilterLayer::kConnectV4, kBlockWeight, false, luid);
  for (std::uint32_t resolver : kResolvers) resolvers.conditions.push_back({os::FilterField::kRemoteAddressV4, false, resolver});
  add(resolvers, "dns-guard: FwpmFilterAdd failed ", " v4 resolvers");
  // The tunnel carries IPv4 only: IPv6 elsewhere is refused at once, so programs fall
  // back to IPv4, but for loopback, link-local, multicast and unique-local addresses,
  // which stay on the machine or the LAN.
  for (os::FilterLayer layer : {os::FilterLayer::kConnectV6, os::FilterLayer::kAcceptV6}) {
    const std::string which = layer == os::FilterLayer::kConnectV6 ? " connect" : " accept";
    os::FilterSpec local = OffTunnel("Varnel allow local IPv6", layer, kLocalIpv6Weight, true, luid);
    local.conditions.push_back(Ipv6Prefix({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128));
    local.conditions.push_back(Ipv6Prefix({0xfe, 0x80}, 10));
    local.conditions.push_back(Ipv6Prefix({0xff}, 8));
    local.conditions.push_back(Ipv6Prefix({0xfc}, 7));
    add(local, "dns-guard: FwpmFilterAdd failed ", " v6 local" + which);
    add(OffTunnel("Varnel IPv6 leak guard", layer, kIpv6BlockWeight, false, luid), "dns-guard: FwpmFilterAdd failed ",
        " v6" + which);
  }
  if (failed) {
    session_->AbortTransaction();
    session_.reset();
    count_ = 0;
    TunnelLog("dns-guard: install aborted");
    return false;
  }
  const std::uint32_t commit = session_->CommitTransaction();
  if (commit != 0) {
    TunnelLog("dns-guard: commit failed " + std::to_string(commit));
    session_.reset();
    count_ = 0;
    return false;
  }
  installed_ = true;
  TunnelLog("dns-guard: blocking DNS on non-Varnel interfaces (" + std::to_string(count_) + " filters)");
  TunnelLog("dns-guard: blocking IPv6 and other programs' traffic to 8.8.8.8 / 1.1.1.1 outside Varnel");
  return true;
}

void DnsGuard::Remove() {
  std::lock_guard<std::mutex> lock(GuardMutex());
  if (!session_) {
    installed_ = false;
    count_ = 0;
    return;
  }
  for (int i = 0; i < count_; ++i) {
    if (filter_ids_[i] != 0) session_->DeleteFilter(filter_ids_[i]);
    filter_ids_[i] = 0;
  }
  count_ = 0;
  session_->DeleteSublayer(kSublayerKey);
  session_->DeleteProvider(kProviderKey);
  installed_ = false;
  session_.reset();
  TunnelLog("dns-guard: removed");
}

void DnsGuard::ForgetMemory() {
  std::lock_guard<std::mutex> lock(GuardMutex());
  session_.reset();  // its handle went with the process
  installed_ = false;
  count_ = 0;
}

void PurgeDnsGuardLeftovers(const os::Os& system) {
  std::uint32_t error = 0;
  std::unique_ptr<os::FilterSession> session = system.filters ? system.filters->Open(false, &error) : nullptr;
  if (!session) return;
  const std::vector<std::uint64_t> left = session->ListFilters(kSublayerKey);
  for (std::uint64_t id : left) session->DeleteFilter(id);
  session->DeleteSublayer(kSublayerKey);
  session->DeleteProvider(kProviderKey);
  if (!left.empty()) TunnelLog("dns-guard: removed " + std::to_string(left.size()) + " filter(s) left by an earlier run");
}

void ApplyResolverPolicy(const os::Os& system) {
  PolicyState& state = Policy();
  std::lock_guard<std::mutex> lock(GuardMutex());
  if (system.registry != nullptr) {
    for (PolicySwitch& entry : state.switches) {
      if (entry.written) continue;  // still holds what was there before any session
      entry.key_created = !system.registry->KeyExists(entry.key);
      entry.previous = system.registry->ReadValue(entry.key, entry.name);
      // On file before the value changes: after a crash the next start puts it back.
      UndoJournal::Instance().RecordSwitch(system, SwitchRecord{entry.key, entry.name, entry.previous, entry.key_created});
      entry.written = system.registry->WriteValue(entry.key, entry.name, os::DwordValue(1), true);
      if (!entry.written) UndoJournal::Instance().ForgetSwitch(system, entry.name);
    }
  }
  state.applied = true;
  TunnelLog("dns-guard: SMHNR / parallel DNS disabled for tunnel session");
}

void ForgetResolverPolicyMemory() {
  std::lock_guard<std::mutex> lock(GuardMutex());
  Policy() = PolicyState();
}

void AdoptResolverPolicy(const std::vector<SwitchRecord>& records) {
  PolicyState& state = Policy();
  std::lock_guard<std::mutex> lock(GuardMutex());
  for (const SwitchRecord& record : records) {
    for (PolicySwitch& entry : state.switches) {
      // Only the two switches: a journal names no other registry value.
      if (record.key != entry.key || record.name != entry.name || entry.written) continue;
      entry.previous = record.previous;
      entry.key_created = record.key_created;
      entry.written = true;
      state.applied = true;
    }
  }
}

void RestoreResolverPolicy(const os::Os& system) {
  PolicyState& state = Policy();
  std::lock_guard<std::mutex> lock(GuardMutex());
  if (!state.applied) return;
  bool restored = system.registry != nullptr;
  for (PolicySwitch& entry : state.switches) {
    if (system.registry == nullptr) break;
    if (!entry.written) continue;
    const bool ok = entry.previous ? system.registry->WriteValue(entry.key, entry.name, *entry.previous, false)
                                   : (system.registry->DeleteValue(entry.key, entry.name) ||
                                      AlreadyGone(*system.registry, entry.key, entry.name));
    if (!ok) {
      restored = false;
      continue;
    }
    // A key that only existed for the switch goes with it.
    if (entry.key_created) system.registry->DeleteKeyIfEmpty(entry.key);
    entry.written = false;
    UndoJournal::Instance().ForgetSwitch(system, entry.name);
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

}  // namespace varnel
