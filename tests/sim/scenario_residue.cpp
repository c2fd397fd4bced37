/*
 * Finds what a session left behind by comparing two sorted lists of machine state lines, taken
 * before and after the session. ExcusesOf reads from the scenario which LAN routes and orphan
 * devices may change. Residue takes the set differences in both directions and passes each changed
 * line through MeantToPersist, which drops the changes the scenario expects. TunnelStillUp works
 * apart from these: it reads the live adapters and routes for a tunnel that is still in place.
 */
#include "tests/sim/scenario_residue.h"

#include <algorithm>
#include <iterator>
#include <regex>

namespace varnel::sim {
namespace {

// "Varnel", "Varnel 2", ...: the names the tunnel adapter takes.
bool TunnelName(const std::string& name) {
  static const std::regex kName("Varnel( [0-9]+)?");
  return std::regex_match(name, kName);
}

// Judges a line by its prefix, and `appeared` tells whether it was added or removed. For a removed
// device line the id runs from offset 7 up to the first ` "`, so `device X1 "Disk"` gives X1.
bool MeantToPersist(const std::string& line, bool appeared, const ResidueExcuses& excuses) {
  if (!appeared && line.rfind("device ", 0) == 0) {
    const std::string id = line.substr(7, line.find(" \"", 7) - 7);
    if (excuses.orphans.count(id) != 0) return true;
  }
  if (line.rfind("profile \"", 0) == 0) {
    // Takes the name as the text between the opening quote and the last character, so `profile
    // "Varnel 2"` gives Varnel 2. A removed tunnel name or an added "Varnel Network" counts as the
    // expected rename.
    const std::string name = line.substr(9, line.size() - 10);
    if (appeared ? name == "Varnel Network" : TunnelName(name)) return true;
  }
  if (line.find("\\NetworkList\\Profiles\\") != std::string::npos && line.find("\\ProfileName = ") != std::string::npos) {
    const size_t open = line.find('"');
    const std::string name = open == std::string::npos ? "" : line.substr(open + 1, line.size() - open - 2);
    if (appeared ? name == "Varnel Network" : TunnelName(name)) return true;
  }
  // Its own settings stay with the adapter; an address would still draw traffic.
  if (line.rfind("adapter \"", 0) == 0) {
    const size_t close = line.find('"', 9);
    if (close != std::string::npos && TunnelName(line.substr(9, close - 9)) &&
        line.compare(close + 2, 8, "address=") != 0) {
      return true;
    }
  }
  if (appeared && !excuses.lan_routes.empty()) {
    if (line == "file Varnel/state/lan-routes.txt") return true;
    for (const std::string& route : excuses.lan_routes) {
      if (line.rfind("route " + route + " ", 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

ResidueExcuses ExcusesOf(const nlohmann::json& scenario) {
  ResidueExcuses excuses;
  for (const nlohmann::json& route : scenario.value("lan_routes", nlohmann::json::array())) {
    excuses.lan_routes.insert(route.get<std::string>());
  }
  const nlohmann::json machine = scenario.value("machine", nlohmann::json::object());
  for (const nlohmann::json& device : machine.value("devices", nlohmann::json::array())) {
    if (device.value("orphan", false)) excuses.orphans.insert(device["instance_id"].get<std::string>());
  }
  return excuses;
}

std::vector<std::string> Residue(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                 const ResidueExcuses& excuses) {
  std::vector<std::string> residue;
  std::vector<std::string> gone;
  std::vector<std::string> added;
  // set_difference needs both inputs sorted. A line present in both lists drops out, so each
  // unchanged line is left out of the report.
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  // Removed lines come first, then added ones, each group in sorted order.
  for (const std::string& line : gone) {
    if (!MeantToPersist(line, false, excuses)) residue.push_back("- " + line);
  }
  for (const std::string& line : added) {
    if (!MeantToPersist(line, true, excuses)) residue.push_back("+ " + line);
  }
  return residue;
}

bool TunnelStillUp(SimMachine& machine) {
  // Zero means no tunnel adapter was seen, so the route check can match only after a tunnel name
  // has been found.
  std::uint32_t tunnel_index = 0;
  for (const SimAdapter& adapter : machine.network.Adapters()) {
    if (!TunnelName(adapter.name)) continue;
    // With several tunnel-named adapters, the routes are checked only against the index of the
    // last one listed.
    tunnel_index = adapter.index;
    for (const os::Ipv4Unicast& unicast : adapter.addresses) {
      if (unicast.address == 0x0a005502u) return true;
    }
  }
  for (const os::RouteRow& row : machine.network.Routes()) {
    // A 0/0 destination and mask is a default route, and it counts only when it points at the
    // tunnel's index.
    if (row.destination == 0 && row.mask == 0 && tunnel_index != 0 && row.if_index == tunnel_index) return true;
  }
  return false;
}

}  // namespace varnel::sim
