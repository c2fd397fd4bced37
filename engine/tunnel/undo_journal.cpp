/*
 * Keeps a list of the network changes a tunnel session has made, in memory and in a file under the
 * machine's program-data folder, so they can be undone after a crash. Each Record or Forget call
 * edits the in-memory UndoRecord under the mutex. SaveLocked then rewrites the whole file from it
 * with FormatUndoRecord, or deletes the file once nothing is left. TakeOrphan works the other way:
 * it reads a file left by a process that is gone, merges it into memory, stamps this process as
 * owner and hands the found record back for replay.
 */
#include "engine/tunnel/undo_journal.h"

#include <algorithm>
#include <ctime>
#include <system_error>

#include "engine/support/process_owner.h"
#include "engine/support/machine_folders.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

template <typename T, typename Match>
void EraseIf(std::vector<T>& items, Match match) {
  items.erase(std::remove_if(items.begin(), items.end(), match), items.end());
}

// "20261215T181500Z": when a journal was put aside, in UTC.
std::string UtcStamp() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
#ifdef _WIN32
  // gmtime_s and gmtime_r take their arguments in opposite orders; both fill `utc` for the current
  // second.
  gmtime_s(&utc, &now);
#else
  gmtime_r(&now, &utc);
#endif
  char text[32] = {};
  std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
  return text;
}

// By the GUID when both know it (a rename keeps it), else by the name.
bool SameAdapter(const DnsRestoreRecord& r, const std::string& guid, const std::string& name) {
  // A record saved with GUID "{A}" matches a query for "{A}" under any name; if either side's GUID
  // is empty, the names must be equal instead.
  return !guid.empty() && !r.guid.empty() ? r.guid == guid : r.name == name;
}

// ProgramData\Varnel\state, the system's; says what had to be moved aside.
bool StateFolder(os::Paths& paths) {
  std::vector<fs::path> moved;
  // A non-empty optional means the folder is usable; anything moved out of the way to get there is
  // only logged.
  const bool ready = EnsureVarnelFolder(paths, "state", &moved).has_value();
  for (const fs::path& level : moved) {
    TunnelLog("undo-journal: " + PathUtf8(level) + " was not the system's; moved aside, not read");
  }
  return ready;
}

}  // namespace

UndoJournal& UndoJournal::Instance() {
  static UndoJournal* const journal = new UndoJournal();
  return *journal;
}

fs::path UndoJournal::FileFor(os::Paths& paths) {
  return paths.ProgramData() / "Varnel" / "state" / "network-undo.txt";
}

// Every caller in this file holds mutex_ when it calls this; it does no locking itself.
void UndoJournal::SaveLocked(const os::Os& system) {
  if (system.state_files == nullptr || system.paths == nullptr) return;
  const fs::path file = FileFor(*system.paths);
  if (!file.is_absolute()) return;  // no program-data folder known
  // With nothing left to undo, the file goes, and the reset also clears the owner so the next save
  // stamps it afresh.
  if (record_.Empty()) {
    system.state_files->Remove(file);
    record_ = UndoRecord();
    return;
  }
  // The owner is stamped once, on the first save that has something to keep; TakeOrphan later uses
  // it to tell a live writer from a dead one.
  if (record_.owner_pid == 0 && system.processes != nullptr) {
    const ProcessOwner owner = CurrentProcessOwner(*system.processes);
    record_.owner_pid = owner.pid;
    record_.owner_exe = owner.exe;
    record_.owner_created = owner.created;
  }
  // Only the system and the administrators may change what a later start replays.
  const bool saved = StateFolder(*system.paths) && system.state_files->Replace(file, FormatUndoRecord(record_));
  // Logged once per run of failures: the next save that succeeds clears the flag, so a later
  // failure is reported again.
  if (!saved && !failure_logged_) {
    failure_logged_ = true;
    TunnelLog("undo-journal: cannot write " + PathUtf8(file) + "; a crash now would leave the network changed");
  }
  if (saved) failure_logged_ = false;
}

void UndoJournal::RecordDns(const os::Os& system, const DnsRestoreRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  // At most one entry per adapter: a newer record replaces the older one rather than sitting
  // beside it.
  EraseIf(record_.dns, [&](const DnsRestoreRecord& r) { return SameAdapter(r, record.guid, record.name); });
  record_.dns.push_back(record);
  SaveLocked(system);
}

void UndoJournal::ForgetDns(const os::Os& system, const std::string& guid, const std::string& adapter_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t before = record_.dns.size();
  EraseIf(record_.dns, [&](const DnsRestoreRecord& r) { return SameAdapter(r, guid, adapter_name); });
  if (record_.dns.size() != before) SaveLocked(system);
}

std::optional<DnsRestoreRecord> UndoJournal::PendingDns(const std::string& guid, const std::string& adapter_name) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const DnsRestoreRecord& r : record_.dns) {
    if (SameAdapter(r, guid, adapter_name)) return r;
  }
  return std::nullopt;
}

void UndoJournal::RecordSwitch(const os::Os& system, const SwitchRecord& record) {
  std::lock_guard<std::mutex> lock(mutex_);
  EraseIf(record_.switches, [&](const SwitchRecord& s) { return s.name == record.name; });
  record_.switches.push_back(record);
  SaveLocked(system);
}

void UndoJournal::ForgetSwitch(const os::Os& system, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t before = record_.switches.size();
  EraseIf(record_.switches, [&](const SwitchRecord& s) { return s.name == name; });
  if (record_.switches.size() != before) SaveLocked(system);
}

void UndoJournal::RecordHostRoute(const os::Os& system, const std::string& address, const std::string& gateway) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Skipped only when the gateway and the address are both already there; a new gateway replaces
  // the single stored one for every listed host route.
  if (record_.gateway == gateway &&
      std::find(record_.host_routes.begin(), record_.host_routes.end(), address) != record_.host_routes.end()) {
    return;
  }
  record_.gateway = gateway;
  record_.host_routes.push_back(address);
  SaveLocked(system);
}

void UndoJournal::RecordDisplacedRoute(const os::Os& system, const DisplacedRoute& route) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_.displaced_routes.push_back(route);
  SaveLocked(system);
}

void UndoJournal::ForgetDisplacedRoute(const os::Os& system, const os::RouteRow& row) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t before = record_.displaced_routes.size();
  EraseIf(record_.displaced_routes, [&](const DisplacedRoute& kept) { return SameRouteRow(kept.row, row); });
  if (record_.displaced_routes.size() != before) SaveLocked(system);
}

void UndoJournal::ForgetHostRoutes(const os::Os& system) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (record_.host_routes.empty() && record_.gateway.empty()) return;
  record_.gateway.clear();
  record_.host_routes.clear();
  SaveLocked(system);
}

void UndoJournal::RecordFirewallRule(const os::Os& system, bool added) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (record_.firewall_rule == added) return;
  record_.firewall_rule = added;
  SaveLocked(system);
}

void UndoJournal::ForgetMemory() {
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = UndoRecord();
  failure_logged_ = false;
}

void UndoJournal::RecordSession(const os::Os& system, bool running, const fs::path& config_file) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The path is kept only while running, so a stop clears it, and a second stop with the same
  // empty path writes nothing.
  const std::string file = running ? PathUtf8(config_file) : std::string();
  if (record_.session == running && record_.config_file == file) return;
  record_.session = running;
  record_.config_file = file;
  SaveLocked(system);
}

std::optional<UndoRecord> UndoJournal::TakeOrphan(const os::Os& system) {
  if (system.state_files == nullptr || system.paths == nullptr) return std::nullopt;
  const fs::path file = FileFor(*system.paths);
  if (!file.is_absolute()) return std::nullopt;
  // A folder or a file anyone else could have made or pointed elsewhere is never read.
  if (!StateFolder(*system.paths)) return std::nullopt;
  // A file not owned by the machine is never parsed; if it can be read, it is renamed aside under
  // an "untrusted" stamp, and nothing is replayed.
  if (!system.paths->MachineOwned(file)) {
    if (system.state_files->Read(file)) {
      const fs::path aside = file.parent_path() / ("network-undo.untrusted-" + UtcStamp() + ".txt");
      system.state_files->MoveAside(file, aside);
      TunnelLog("undo-journal: " + PathUtf8(file) + " is not the system's; not replayed, kept as " + PathUtf8(aside));
    }
    return std::nullopt;
  }
  const std::optional<std::string> text = system.state_files->Read(file);
  if (!text) return std::nullopt;
  UndoRecord found;
  std::string error;
  if (!ParseUndoRecord(*text, &found, &error)) {
    // Kept for whoever can read it, out of the way of the next session's journal.
    const fs::path aside = file.parent_path() / ("network-undo.unreadable-" + UtcStamp() + ".txt");
    if (system.state_files->MoveAside(file, aside)) {
      TunnelLog("undo-journal: " + PathUtf8(file) + " unreadable (" + error + "); kept as " + PathUtf8(aside));
    } else {
      TunnelLog("undo-journal: " + PathUtf8(file) + " unreadable (" + error + "); left in place");
    }
    return std::nullopt;
  }
  // The lock is taken only now because the file work above touches no shared member.
  std::lock_guard<std::mutex> lock(mutex_);
  if (system.processes != nullptr) {
    const ProcessOwner owner{found.owner_pid, found.owner_exe, found.owner_created};
    // This process's own: what it holds in memory is newer.
    if (IsCurrentProcess(*system.processes, owner)) return std::nullopt;
    // A writer that still runs keeps its journal, and this process neither takes it nor changes
    // it.
    if (OwnerStillRuns(*system.processes, owner)) {
      TunnelLog("undo-journal: left alone; its process " + std::to_string(found.owner_pid) + " still runs");
      return std::nullopt;
    }
  }
  // Merged with what this process has not given back yet, its own entries first.
  for (const DnsRestoreRecord& r : found.dns) {
    const bool known = std::any_of(record_.dns.begin(), record_.dns.end(),
                                   [&](const DnsRestoreRecord& mine) { return SameAdapter(mine, r.guid, r.name); });
    if (!known) record_.dns.push_back(r);
  }
  for (const SwitchRecord& s : found.switches) {
    const bool known = std::any_of(record_.switches.begin(), record_.switches.end(),
                                   [&](const SwitchRecord& mine) { return mine.name == s.name; });
    if (!known) record_.switches.push_back(s);
  }
  // This process's gateway wins if it has one, and the firewall flag stays set if either side set
  // it.
  if (record_.gateway.empty()) record_.gateway = found.gateway;
  // Host and displaced routes are appended without a duplicate check, unlike adapters and
  // switches, where this process's entry wins on a clash.
  for (const std::string& host : found.host_routes) record_.host_routes.push_back(host);
  for (const DisplacedRoute& route : found.displaced_routes) record_.displaced_routes.push_back(route);
  record_.firewall_rule = record_.firewall_rule || found.firewall_rule;
  // Its children and its configuration go in the replay itself.
  record_.owner_pid = 0;  // ours now
  record_.owner_created = 0;
  // With the owner zeroed, this save stamps the current process and writes the merged record, so a
  // second crash leaves it for the next start.
  SaveLocked(system);
  // The caller gets the record as it was read from the file, not the merged one, to replay.
  return found;
}

}  // namespace varnel
