#pragma once
// DNS leak protection: while the tunnel is up the physical adapters leave the resolver
// picture (metric 5000, resolvers 127.0.0.1) and the tunnel adapter gets its own
// resolvers; afterwards every adapter gets back what it had, hand-set lists as
// hand-set lists and DHCP as DHCP.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "engine/os/system_os.h"
#include "engine/tunnel/dns_restore_record.h"

namespace varnel {

// Serialises a connect's neutralisation with the restore of the previous session.
std::mutex& DnsStateMutex();

// Sets the resolver switches and arms the guard for the session's adapter, Xray
// (`xray_path`) alone keeping its two resolvers outside it. Milliseconds: done before
// the session is reported connected. True when the guard is in force.
bool ArmDnsProtection(const os::Os& system, const std::filesystem::path& xray_path);
// Takes the physical adapters out of the resolver picture and gives the tunnel adapter
// `configured_servers` (or the public fallback pair). Records go to `saved` as they are
// made. Does nothing once `active` has dropped (a stop came while it waited for the
// previous restore).
void NeutralizeDns(const os::Os& system, std::uint32_t tunnel_index,
                   const std::vector<std::string>& configured_servers, std::vector<DnsRestoreRecord>* saved,
                   const std::atomic<bool>& active);
// Gives back `saved` (emptied), removes the guard and the policy, flushes the cache.
// The caller holds DnsStateMutex().
void RestoreDns(const os::Os& system, std::vector<DnsRestoreRecord>* saved);
// Gives one adapter back what `record` holds; true when every step took. Success
// takes the record out of the undo journal; a failure leaves it for the next start.
bool RestoreAdapterDns(const os::Os& system, const DnsRestoreRecord& record, const char* done_line);
// Gives the records back on a detached thread that the process waits for at its end.
void StartDnsRestore(const os::Os& system, std::vector<DnsRestoreRecord> records);
// Waits up to `limit_ms` for the restores started; true when none is left.
bool WaitForDnsRestores(std::uint32_t limit_ms);
void FlushDnsCache(const os::Os& system);

}  // namespace varnel
