#pragma once
// The LAN routes connects added and left in place when they ended (they stay until
// reboot). Kept in the machine's state folder so a later connect knows them for its
// own: it renews them through the gateway of the day, and never takes one for a route
// of the machine's to put back.
#include <vector>

#include "engine/os/route_table.h"
#include "engine/os/system_os.h"

namespace varnel {

struct LeftLanRoute {
  os::Ipv4 destination = 0;
  os::Ipv4 mask = 0;
  os::Ipv4 next_hop = 0;
  bool operator==(const LeftLanRoute& other) const {
    return destination == other.destination && mask == other.mask && next_hop == other.next_hop;
  }
  bool operator!=(const LeftLanRoute& other) const { return !(*this == other); }
};

bool IsLeftLanRoute(const std::vector<LeftLanRoute>& left, const os::RouteRow& row);
// Those of `routes` the routing table still holds, read once; all of them when it
// cannot be read (nothing is known to be gone).
std::vector<LeftLanRoute> StillRouted(const os::Os& system, const std::vector<LeftLanRoute>& routes);

// The recorded routes the table still holds; empty when the file is missing, unreadable
// or not the system's (a file anyone else made is never believed).
std::vector<LeftLanRoute> ReadLeftLanRoutes(const os::Os& system);
// Replaces the record; an empty list removes the file.
void WriteLeftLanRoutes(const os::Os& system, const std::vector<LeftLanRoute>& left);

}  // namespace varnel
