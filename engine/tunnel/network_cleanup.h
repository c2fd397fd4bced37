#pragma once
// Taking the tunnel's routes and address off the machine through the system tables,
// without waiting for command-line tools.
#include <cstdint>
#include <string>
#include <vector>

#include "engine/os/system_os.h"

namespace varnel {

// Deletes every /32 route to one of `addresses`, whatever its gateway or interface.
void DeleteHostRoutes(os::RouteTable& routes, const std::vector<std::string>& addresses);

// Deletes the IPv4 default routes into the tunnel: those on the adapter's interface
// when the adapter exists (a LAN that itself uses 10.0.85.1 keeps its default route),
// else those through 10.0.85.1. Returns how many went.
int DropAdapterDefaultRoutes(const os::Os& system);

// Deletes 10.0.85.2 from every tunnel adapter; true when one went.
bool ClearAdapterAddress(os::AdapterTable& adapters);

}  // namespace varnel
