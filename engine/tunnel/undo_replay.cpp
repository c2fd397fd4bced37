/*
 * ReplayUndoJournal puts back what a dead process's undo journal records, as one serialized pass.
 * It takes the left record from the journal once, then undoes in a fixed order: the children and
 * the tunnel adapter's routes and address, the left configuration file and session mark, host and
 * displaced routes, the sharing firewall rule, leftover DNS guard filters, resolver switches, and
 * last each adapter's DNS. Each journal part it undoes is also cleared in the journal as it goes.
 * ForgetTunnelProcessMemory clears only the in-memory state of the three singletons, leaving the
 * machine and the journal file as they are.
 */
#include "engine/tunnel/undo_replay.h"

#include <mutex>
#include <string>

#include "engine/support/machine_folders.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/bypass_routes.h"
#include "engine/tunnel/child_launch.h"
#include "engine/tunnel/dns_guard.h"
#include "engine/tunnel/dns_protection.h"
#include "engine/tunnel/lan_sharing.h"
#include "engine/tunnel/network_cleanup.h"
#include "engine/tunnel/undo_journal.h"

namespace varnel {
namespace {

// Only a file of the shape the connect writes, in the folder it writes to: the journal
// names no other path.
void DeleteLeftConfigFile(const os::Os& system, const std::string& file) {
  // Without a name, the folder paths or the file store there is nothing to check the path against,
  // so the file stays.
  if (file.empty() || system.paths == nullptr || system.state_files == nullptr) return;
  const std::filesystem::path path = PathFromUtf8(file);
  const std::string name = PathUtf8(path.filename());
  const std::string prefix = "vpn_config_";
  const std::string suffix = ".json";
  // The name must hold at least one character between prefix and suffix: "vpn_config_.json" is
  // exactly their combined length and stops here.
  if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
      name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
    return;
  }
  const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // The middle part must be all digits: "vpn_config_1234.json" passes, while "vpn_config_a1.json"
  // returns here.
  if (stamp.find_first_not_of("0123456789") != std::string::npos) return;
  const std::filesystem::path folder = ConfigFolderPath(*system.paths, "strellan_vpn");
  // The parent folder must equal the configuration folder exactly, so a file with the right name
  // anywhere else stays where it is.
  if (folder.empty() || path.parent_path() != folder) return;
  if (system.state_files->Remove(path)) TunnelLog("undo-journal: deleted the configuration file it left");
}

}  // namespace

bool ReplayUndoJournal(const os::Os& system) {
  // One replay at a time: a start may come while the one at load still runs.
  static std::mutex* const replaying = new std::mutex();
  std::lock_guard<std::mutex> one_at_a_time(*replaying);
  UndoJournal& journal = UndoJournal::Instance();
  const std::optional<UndoRecord> left = journal.TakeOrphan(system);
  // No record means nothing to replay; the caller gets false and the machine is not touched.
  if (!left) return false;
  TunnelLog("undo-journal: a run that ended without cleaning up left the network changed; restoring");
  // Its children outlive it and would keep the tunnel's traffic going.
  if (system.processes != nullptr && system.paths != nullptr) KillStaleChildren(*system.processes, *system.paths);
  DropAdapterDefaultRoutes(system);
  if (system.adapters != nullptr) ClearAdapterAddress(*system.adapters);
  if (left->session) {
    DeleteLeftConfigFile(system, left->config_file);
    // The session mark is cleared only after the children were killed and the configuration file
    // was handled.
    journal.RecordSession(system, false, std::filesystem::path());
  }

  if (!left->host_routes.empty() || !left->displaced_routes.empty()) {
    DeleteHostRoutes(system, left->host_routes, left->gateway);
    BypassState displaced;
    // RestoreDisplacedRoutes takes a BypassState, so the record's routes are copied into an
    // otherwise default one.
    displaced.displaced_routes = left->displaced_routes;
    journal.ForgetHostRoutes(system);
    RestoreDisplacedRoutes(system, displaced);
    TunnelLog("undo-journal: removed " + std::to_string(left->host_routes.size()) + " host route(s), put back " +
              std::to_string(left->displaced_routes.size()) + " displaced route(s)");
  }
  if (left->firewall_rule && system.commands != nullptr) {
    // True because the journal only records the flag when the rule was added.
    DisableLanProxySharing(*system.commands, true);
    journal.RecordFirewallRule(system, false);
    TunnelLog("undo-journal: removed the proxy-sharing firewall rule");
  }
  // The filters died with their session; these are an older build's.
  PurgeDnsGuardLeftovers(system);
  if (!left->switches.empty()) {
    // The record's switches go into this process's resolver memory first, because
    // RestoreResolverPolicy takes only the system and restores from that memory.
    AdoptResolverPolicy(left->switches);
    RestoreResolverPolicy(system);
  }
  if (!left->dns.empty()) {
    // Held across every adapter's restore and the flush, so no other DNS restore of this process
    // interleaves with them.
    std::lock_guard<std::mutex> lock(DnsStateMutex());
    for (const DnsRestoreRecord& record : left->dns) RestoreAdapterDns(system, record, "undo-journal: restored DNS on ");
    FlushDnsCache(system);
  }
  return true;
}

void ForgetTunnelProcessMemory() {
  DnsGuard::Instance().ForgetMemory();
  ForgetResolverPolicyMemory();
  UndoJournal::Instance().ForgetMemory();
}

}  // namespace varnel
