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

// The same route as far as the table is concerned: what names a row when it is
// deleted (the metric is not part of it).
inline bool SameRouteRow(const os::RouteRow& a, const os::RouteRow& b) {
  return a.destination == b.destination && a.mask == b.mask && a.next_hop == b.next_hop && a.if_index == b.if_index;
}

// A route of the machine a connect deleted to make room. Windows keeps a route's own
// metric and shows it added to its interface's metric of the moment, so the route goes
// back with its own metric on top of whatever the interface has then.
struct DisplacedRoute {
  os::RouteRow row;               // as the table showed it
  std::uint32_t route_metric = 0;  // row.metric1 less the interface's metric of that moment
  // Also in the persistent store ("route -p"), which a route DELETE empties too and a
  // reboot replays: it goes back there as well.
  bool persistent = false;
  // Its interface's LUID, which a reboot keeps while the index may change (0: not
  // known, from an older journal: the index stands).
  std::uint64_t luid = 0;
};

struct UndoRecord {
  std::uint32_t owner_pid = 0;    // the process that made the changes
  std::string owner_exe;          // its image name
  std::uint64_t owner_created = 0;  // its creation time: with the id it tells a reused id
  // A connect launched its children (they outlive a killed parent) and may have put
  // the tunnel's routes and address in place; `config_file` holds the credentials.
  bool session = false;
  std::string config_file;
  std::vector<DnsRestoreRecord> dns;
  std::vector<SwitchRecord> switches;
  std::string gateway;                   // of the host routes
  std::vector<std::string> host_routes;  // added through `gateway`
  std::vector<DisplacedRoute> displaced_routes;  // of the machine, deleted to make room
  bool firewall_rule = false;

  // Nothing left to give back.
  bool Empty() const;
};

std::string FormatUndoRecord(const UndoRecord& record);
// False with a reason when `text` is not a journal of this format; unknown line kinds
// and fields after the known ones (from a later version) are skipped.
bool ParseUndoRecord(const std::string& text, UndoRecord* record, std::string* error);

}  // namespace varnel
