#pragma once
// Taking the tunnel's routes and address off the machine through the system tables,
// without waiting for command-line tools.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/os/system_os.h"

namespace varnel {

// Deletes every /32 route to one of `addresses`, whatever its gateway or interface.
// When the table cannot be read, the route tool deletes those through `gateway` (the
// ones this engine made), so a bad read leaves nothing of the tunnel behind.
void DeleteHostRoutes(const os::Os& system, const std::vector<std::string>& addresses, const std::string& gateway);

// Deletes the IPv4 default routes on the tunnel adapter's interface; none when the
// adapter is absent (a LAN that itself uses 10.0.85.1 keeps its default route).
// Returns how many went (0 when the table could not be read and the route tool did
// the deleting).
int DropAdapterDefaultRoutes(const os::Os& system);

// Deletes 10.0.85.2 from every tunnel adapter; true when one went.
bool ClearAdapterAddress(os::AdapterTable& adapters);

}  // namespace varnel
