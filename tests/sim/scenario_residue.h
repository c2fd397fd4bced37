#pragma once
// What a scenario's machine kept after the session that should not have stayed.
#include <set>
#include <string>
#include <vector>

#include "tests/sim/sim_machine.h"

namespace varnel::sim {

// The "route a.b.c.d/len " line prefixes of the LAN bypass routes `config` asks for.
std::set<std::string> LanRoutePrefixes(const std::string& config);

// Each state line that went ("- ") or appeared ("+ ") between `before` and `after`
// (both sorted), except what is meant to stay: the tunnel adapter's own lines, and the
// LAN bypass routes that appeared.
std::vector<std::string> Residue(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                 const std::set<std::string>& lan_prefixes);

// A default route into the tunnel, or its address, is still on the machine.
bool TunnelStillUp(SimMachine& machine);

}  // namespace varnel::sim
