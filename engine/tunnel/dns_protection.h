#pragma once
// DNS leak protection: while the tunnel is up the physical adapters leave the resolver
// picture (metric 5000, resolvers 127.0.0.1) and the tunnel adapter gets its own
// resolvers; afterwards every adapter gets back what it had, hand-set lists as
// hand-set lists and DHCP as DHCP.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/system_os.h"

namespace varnel {

// What one neutralised adapter had before.
struct DnsRestoreRecord {
  std::string name;
  std::uint32_t if_index = 0;
  bool dhcp_enabled = false;
  std::vector<std::string> ipv4_servers;
  bool metric_saved = false;
  std::uint32_t previous_metric = 0;
  bool previous_automatic_metric = false;
  // Whether the resolvers were set by hand, as the adapter's registry keys say;
  // absent when that could not be read.
  std::optional<bool> ipv4_static;
  std::vector<std::string> ipv6_servers;
  bool ipv6_static = false;
};

// Serialises a connect's neutralisation with the restore of the previous session.
std::mutex& DnsStateMutex();

// Takes the physical adapters out of the resolver picture and gives the tunnel adapter
// `configured_servers` (or the public fallback pair); applies the resolver policy and
// arms the guard. Records go to `saved` as they are made. Does nothing once `active`
// has dropped (a stop came while it waited for the previous restore).
void NeutralizeDns(const os::Os& system, const std::string& adapter_name,
                   const std::vector<std::string>& configured_servers, std::vector<DnsRestoreRecord>* saved,
                   const std::atomic<bool>& active);
// Gives back `saved` (emptied), removes the guard and the policy, flushes the cache.
// The caller holds DnsStateMutex().
void RestoreDns(const os::Os& system, std::vector<DnsRestoreRecord>* saved);
// Gives the records back on a detached thread that the process waits for at its end.
void StartDnsRestore(const os::Os& system, std::vector<DnsRestoreRecord> records);
// Waits up to `limit_ms` for the restores started; true when none is left.
bool WaitForDnsRestores(std::uint32_t limit_ms);
void FlushDnsCache(const os::Os& system);

}  // namespace varnel
