#pragma once
// What a scenario's machine kept after the session that should not have stayed.
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "tests/sim/sim_machine.h"

namespace varnel::sim {

// What is meant to differ after a session, written out by the scenario (never worked out
// by the engine's own rules):
// - the tunnel adapter's lines ("Varnel", "Varnel 2", ...), but for its addresses;
// - the tunnel's network profile renamed "Varnel Network";
// - `lan_routes`: the "a.b.c.d/len" LAN routes the session leaves (scenario key
//   "lan_routes"), with the record of them (Varnel/state/lan-routes.txt);
// - `orphans`: the instance ids of the devices the engine removes (a machine device
//   with "orphan": true).
struct ResidueExcuses {
  std::set<std::string> lan_routes;
  std::set<std::string> orphans;
};

ResidueExcuses ExcusesOf(const nlohmann::json& scenario);

// Each state line that went ("- ") or appeared ("+ ") between `before` and `after`
// (both sorted), except what `excuses` says is meant to.
std::vector<std::string> Residue(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                 const ResidueExcuses& excuses);

// A default route into the tunnel, or its address, is still on the machine.
bool TunnelStillUp(SimMachine& machine);

}  // namespace varnel::sim
