#pragma once
// The undo journal: what this process's tunnel session changed that a crash would
// leave behind, written to a private file before each change and emptied as each
// thing is given back. A process that finds one whose writer is gone replays it.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "engine/os/system_os.h"
#include "engine/tunnel/undo_record.h"

namespace varnel {

class UndoJournal {
 public:
  // Never destroyed: restores on detached threads use it up to process exit.
  static UndoJournal& Instance();
  // "<ProgramData>\Varnel\state\network-undo.txt".
  static std::filesystem::path FileFor(os::Paths& paths);

  // Each Record call has reached the file (when it can be written) before it returns.
  void RecordDns(const os::Os& system, const DnsRestoreRecord& record);
  // The adapter is named by its GUID when both know it, else by its name.
  void ForgetDns(const os::Os& system, const std::string& guid, const std::string& adapter_name);
  // The record a restore that did not finish kept for `adapter_name`: what the adapter
  // had before any session, which its current state no longer shows.
  std::optional<DnsRestoreRecord> PendingDns(const std::string& guid, const std::string& adapter_name);
  void RecordSwitch(const os::Os& system, const SwitchRecord& record);
  void ForgetSwitch(const os::Os& system, const std::string& name);
  void RecordHostRoute(const os::Os& system, const std::string& address, const std::string& gateway);
  void RecordDisplacedRoute(const os::Os& system, const DisplacedRoute& route);
  // Once the route is back in the table.
  void ForgetDisplacedRoute(const os::Os& system, const os::RouteRow& row);
  // The host routes and their gateway, once they are gone.
  void ForgetHostRoutes(const os::Os& system);
  void RecordFirewallRule(const os::Os& system, bool added);
  // A connect is launching its children, with its configuration in `config_file`;
  // false once they are gone and the file deleted.
  void RecordSession(const os::Os& system, bool running, const std::filesystem::path& config_file);

  // Takes over the journal a process that no longer runs left: this process owns it
  // from now on and gives it back. Absent when there is none, when its writer still
  // runs (another program's live session), or when it cannot be read.
  std::optional<UndoRecord> TakeOrphan(const os::Os& system);
  // Drops what is held in memory; the file stays (a process's end).
  void ForgetMemory();

 private:
  void SaveLocked(const os::Os& system);

  std::mutex mutex_;
  UndoRecord record_;
  bool failure_logged_ = false;
};

}  // namespace varnel
