#pragma once
// What a tunnel session has changed on the machine that would stay if the process
// died: enough to give it all back from another process. Kept as a small text file.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/registry.h"
#include "engine/os/route_table.h"
#include "engine/tunnel/dns_restore_record.h"

namespace varnel {

// One resolver switch as it was before the session set it.
struct SwitchRecord {
  std::string key;
  std::string name;
  std::optional<os::RegistryValue> previous;  // absent: there was no value
  bool key_created = false;                   // the key only exists for the switch
};

struct UndoRecord {
  std::uint32_t owner_pid = 0;  // the process that made the changes
  std::string owner_exe;        // its image name, to tell a reused id
  // A connect launched its children (they outlive a killed parent) and may have put
  // the tunnel's routes and address in place; `config_file` holds the credentials.
  bool session = false;
  std::string config_file;
  std::vector<DnsRestoreRecord> dns;
  std::vector<SwitchRecord> switches;
  std::string gateway;                   // of the host routes
  std::vector<std::string> host_routes;  // added through `gateway`
  std::vector<os::RouteRow> displaced_routes;  // of the machine, deleted to make room
  bool firewall_rule = false;

  // Nothing left to give back.
  bool Empty() const;
};

std::string FormatUndoRecord(const UndoRecord& record);
// False with a reason when `text` is not a journal of this format; unknown line kinds
// (from a later version) are skipped.
bool ParseUndoRecord(const std::string& text, UndoRecord* record, std::string* error);

}  // namespace varnel
