#include "engine/tunnel/dns_protection.h"

#include <chrono>
#include <condition_variable>
#include <memory>
#include <system_error>
#include <thread>

#include "engine/support/command_exec.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/dns_guard.h"
#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/netsh_commands.h"
#include "engine/tunnel/tunnel_adapter_name.h"
#include "engine/tunnel/undo_journal.h"

namespace varnel {
namespace {

constexpr std::uint32_t kNeutralMetric = 5000;
constexpr std::uint32_t kIfTypeSoftwareLoopback = 24;
constexpr std::uint32_t kShortMs = 1500;
constexpr std::uint32_t kTunnelDnsMs = 2500;
constexpr std::uint32_t kIpv6DhcpMs = 1200;
constexpr char kTcpipInterfaces[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";
constexpr char kTcpip6Interfaces[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces\\";

void Run(const os::Os& system, const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  if (!command.empty() && system.commands != nullptr) RunHiddenCommand(*system.commands, command, timeout_ms, log_failure);
}

// Whether the adapter's resolvers were set by hand: Windows keeps a hand-set list in
// the interface key's "NameServer" and leaves it empty when DHCP supplies them.
std::optional<bool> ResolversSetByHand(const os::Os& system, const char* root, const std::string& guid) {
  if (system.registry == nullptr || guid.empty()) return std::nullopt;
  const std::optional<os::RegistryValue> value = system.registry->ReadValue(root + guid, "NameServer");
  if (!value) return std::nullopt;
  const std::optional<std::string> text = os::StringOf(*value);
  if (!text) return std::nullopt;
  return text->find_first_not_of(" ,") != std::string::npos;
}

// A restore that fails leaves the adapter on 127.0.0.1, without name resolution: each
// of its commands gets a second try.
bool RunRestore(const os::Os& system, const std::string& command, std::uint32_t timeout_ms) {
  if (command.empty() || system.commands == nullptr) return false;
  return RunHiddenCommand(*system.commands, command, timeout_ms, true) ||
         RunHiddenCommand(*system.commands, command, timeout_ms, true);
}

bool RestoreList(const os::Os& system, const char* family, const std::string& name,
                 const std::vector<std::string>& servers) {
  bool ok = RunRestore(system, SetDnsStaticCommand(family, name, servers.front()), kShortMs);
  for (size_t i = 1; i < servers.size(); ++i) {
    ok = RunRestore(system, AddDnsCommand(family, name, servers[i], i + 1), kShortMs) && ok;
  }
  return ok;
}

// The restores in flight. Never destroyed: a restore thread the process stopped
// waiting for still counts itself out while the process ends.
struct RestoreCount {
  std::mutex mutex;
  std::condition_variable done;
  int running = 0;
};

RestoreCount& Restores() {
  static RestoreCount* const count = new RestoreCount();
  return *count;
}

void RestoreSaved(const os::Os& system, std::vector<DnsRestoreRecord>* saved) {
  for (const DnsRestoreRecord& record : *saved) RestoreAdapterDns(system, record, "dns-leak: restored DNS on ");
  saved->clear();
  FlushDnsCache(system);
}

// Up, named, and not the loopback: an adapter Windows may ask for names.
bool InResolverPicture(const os::AdapterInfo& adapter) {
  return !adapter.friendly_name.empty() && adapter.if_type != kIfTypeSoftwareLoopback && adapter.oper_up;
}

// The session's own adapter (the one it pinned), or one named as the tunnel's.
bool IsTunnelCandidate(const os::AdapterInfo& adapter) {
  return IsTunnelAdapterName(adapter.friendly_name) || adapter.luid == PinnedTunnelAdapter();
}

}  // namespace

std::mutex& DnsStateMutex() {
  // Never destroyed: a restore may still hold it while the process ends.
  static std::mutex* const mutex = new std::mutex();
  return *mutex;
}

bool RestoreAdapterDns(const os::Os& system, const DnsRestoreRecord& saved, const char* done_line) {
  UndoJournal& journal = UndoJournal::Instance();
  // The adapter as it is now: the user may have renamed it, Windows renumbered it.
  DnsRestoreRecord record = saved;
  if (system.adapters != nullptr) {
    const os::AdapterListing listing = system.adapters->QueryAdapters(os::AdapterQuery::kAllInterfaces);
    const os::AdapterInfo* now = nullptr;
    for (const os::AdapterInfo& adapter : listing.adapters) {
      if (saved.guid.empty() ? adapter.friendly_name == saved.name : adapter.guid == saved.guid) now = &adapter;
    }
    if (listing.ok && now == nullptr && !saved.guid.empty()) {
      TunnelLog("dns-leak: " + saved.name + " is not present; its settings are kept for the next start");
      return false;
    }
    if (now != nullptr) {
      record.name = now->friendly_name;
      record.if_index = now->if_index;
    } else if (listing.ok) {
      record.if_index = 0;  // its old index may be another adapter's now: no metric goes there
    }
  }
  if (!IsCommandSafeAdapterName(record.name)) {
    TunnelLog("dns-leak: skipped an adapter whose name cannot be quoted in a command line");
    journal.ForgetDns(system, saved.guid, saved.name);
    return false;
  }
  bool ok = true;
  if (record.metric_saved && record.if_index != 0 && system.adapters != nullptr) {
    ok = system.adapters->SetInterfaceMetric(record.if_index,
                                             os::InterfaceMetric{record.previous_metric, record.previous_automatic_metric});
  }
  // Hand-set resolvers come back hand-set even on an adapter whose address is from
  // DHCP; without the registry's word, the DHCP flag decides.
  const bool ipv4_by_hand = record.ipv4_static ? *record.ipv4_static : !record.dhcp_enabled;
  if (!ipv4_by_hand || record.ipv4_servers.empty()) {
    ok = RunRestore(system, SetDnsDhcpCommand("ipv4", record.name), kShortMs) && ok;
  } else {
    ok = RestoreList(system, "ipv4", record.name, record.ipv4_servers) && ok;
  }
  if (record.ipv6_static && !record.ipv6_servers.empty()) {
    ok = RestoreList(system, "ipv6", record.name, record.ipv6_servers) && ok;
  } else {
    ok = RunRestore(system, SetDnsDhcpCommand("ipv6", record.name), kIpv6DhcpMs) && ok;
  }
  TunnelLog(done_line + record.name);
  if (ok) {
    journal.ForgetDns(system, saved.guid, saved.name);
  } else {
    TunnelLog("dns-leak: restore on " + record.name + " incomplete; kept for the next start");
  }
  return ok;
}

void FlushDnsCache(const os::Os& system) {
  if (system.dns_cache != nullptr) system.dns_cache->FlushResolverCache();
  Run(system, "ipconfig /flushdns", kShortMs, false);
}

bool ArmDnsProtection(const os::Os& system, const std::filesystem::path& xray_path) {
  ApplyResolverPolicy(system);
  // The guard lets DNS, and IPv6, out through the session's adapter only.
  std::vector<os::AdapterInfo> candidates;
  const os::AdapterListing listing =
      system.adapters ? system.adapters->QueryAdapters(os::AdapterQuery::kAllFamilies) : os::AdapterListing{};
  for (const os::AdapterInfo& adapter : listing.adapters) {
    if (InResolverPicture(adapter) && IsTunnelCandidate(adapter)) candidates.push_back(adapter);
  }
  const os::AdapterInfo* tunnel = FindTunnelAdapter(candidates);
  if (tunnel == nullptr || tunnel->luid == 0) {
    TunnelLog("dns-leak: WARNING Varnel LUID missing — WFP DNS guard skipped");
    return false;
  }
  return DnsGuard::Instance().Install(system, tunnel->luid, PathUtf8(xray_path));
}

void NeutralizeDns(const os::Os& system, std::uint32_t tunnel_index,
                   const std::vector<std::string>& configured_servers, std::vector<DnsRestoreRecord>* saved,
                   const std::atomic<bool>& active) {
  std::lock_guard<std::mutex> lock(DnsStateMutex());
  if (!active.load()) return;
  // What an earlier neutralisation of this process saved; the guard armed for this
  // session stays.
  RestoreSaved(system, saved);

  const os::AdapterListing listing =
      system.adapters ? system.adapters->QueryAdapters(os::AdapterQuery::kAllFamilies) : os::AdapterListing{};
  if (listing.sizing_failed || system.adapters == nullptr) TunnelLog("dns-leak: GetAdaptersAddresses size failed");
  for (const os::AdapterInfo& adapter : listing.adapters) {
    if (!InResolverPicture(adapter) || IsTunnelCandidate(adapter)) continue;
    if (!IsCommandSafeAdapterName(adapter.friendly_name)) {
      TunnelLog("dns-leak: skipped an adapter whose name cannot be quoted in a command line");
      continue;
    }
    DnsRestoreRecord record;
    const std::optional<os::InterfaceMetric> metric = system.adapters->GetInterfaceMetric(adapter.if_index);
    if (std::optional<DnsRestoreRecord> pending =
            UndoJournal::Instance().PendingDns(adapter.guid, adapter.friendly_name)) {
      // A restore that did not finish: the adapter may still show 127.0.0.1 and 5000.
      record = std::move(*pending);
      record.guid = adapter.guid;
      record.name = adapter.friendly_name;
      record.if_index = adapter.if_index;
    } else {
      record.guid = adapter.guid;
      record.name = adapter.friendly_name;
      record.if_index = adapter.if_index;
      record.dhcp_enabled = adapter.dhcp;
      for (os::Ipv4 server : adapter.ipv4_dns) {
        if (server != 0) record.ipv4_servers.push_back(FormatIpv4(server));
      }
      record.ipv4_static = ResolversSetByHand(system, kTcpipInterfaces, adapter.guid);
      record.ipv6_servers = adapter.ipv6_dns;
      record.ipv6_static = ResolversSetByHand(system, kTcpip6Interfaces, adapter.guid).value_or(false);
      if (metric) {
        record.metric_saved = true;
        record.previous_metric = metric->metric;
        record.previous_automatic_metric = metric->automatic;
      }
    }
    // Saved before anything changes: a stop from here on, or the next start after a
    // crash, must give it back.
    UndoJournal::Instance().RecordDns(system, record);
    saved->push_back(record);
    if (metric && system.adapters->SetInterfaceMetric(adapter.if_index, os::InterfaceMetric{kNeutralMetric, false})) {
      TunnelLog("dns-leak: raised metric on " + record.name);
    }
    Run(system, DeleteDnsCommand("ipv4", record.name), kShortMs, false);
    Run(system, DeleteDnsCommand("ipv6", record.name), kShortMs, false);
    Run(system, SetDnsStaticCommand("ipv4", record.name, "127.0.0.1"), kShortMs, true);
    TunnelLog("dns-leak: neutralized DNS on " + record.name + " (" + std::to_string(record.ipv4_servers.size()) +
              " v4 server(s) saved)");
  }

  std::vector<std::string> resolvers = configured_servers;
  if (resolvers.empty()) resolvers = {"9.9.9.9", "149.112.112.112"};
  Run(system, SetDnsStaticCommand("ipv4", tunnel_index, resolvers[0]), kTunnelDnsMs, true);
  for (size_t i = 1; i < resolvers.size() && i < 3; ++i) {
    Run(system, AddDnsCommand("ipv4", tunnel_index, resolvers[i], i + 1), kTunnelDnsMs, true);
  }
  Run(system, DeleteDnsCommand("ipv6", tunnel_index), kShortMs, false);
  FlushDnsCache(system);
  TunnelLog("dns-leak: Varnel OS DNS set to " + resolvers[0] + (resolvers.size() >= 2 ? " / " + resolvers[1] : ""));
}

void RestoreDns(const os::Os& system, std::vector<DnsRestoreRecord>* saved) {
  DnsGuard::Instance().Remove();
  RestoreResolverPolicy(system);
  RestoreSaved(system, saved);
}

void StartDnsRestore(const os::Os& system, std::vector<DnsRestoreRecord> records) {
  RestoreCount& count = Restores();
  {
    std::lock_guard<std::mutex> lock(count.mutex);
    ++count.running;
  }
  // The interface set by value: the engine that holds `system` may go first.
  auto restore = [system, &count](std::vector<DnsRestoreRecord> list) {
    {
      std::lock_guard<std::mutex> lock(DnsStateMutex());
      for (const DnsRestoreRecord& record : list) RestoreAdapterDns(system, record, "dns-leak: async restored DNS on ");
      FlushDnsCache(system);
    }
    std::lock_guard<std::mutex> lock(count.mutex);
    --count.running;
    count.done.notify_all();
  };
  auto list = std::make_shared<std::vector<DnsRestoreRecord>>(std::move(records));
  try {
    std::thread([restore, list] { restore(std::move(*list)); }).detach();
  } catch (const std::system_error&) {
    restore(std::move(*list));  // no thread to spare: on this one
  }
}

bool WaitForDnsRestores(std::uint32_t limit_ms) {
  RestoreCount& count = Restores();
  std::unique_lock<std::mutex> lock(count.mutex);
  return count.done.wait_for(lock, std::chrono::milliseconds(limit_ms), [&count] { return count.running == 0; });
}

}  // namespace varnel
