#include "tests/sim/scenario_residue.h"

#include <algorithm>
#include <iterator>

#include "engine/tunnel/bypass_routes.h"
#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/tunnel_adapter_name.h"
#include "engine/tunnel/tunnel_meta.h"
#include "engine/tunnel/wintun_holder.h"

namespace varnel::sim {
namespace {

// "device <instance id> "<friendly name>" "<description>"..." as the device it describes.
os::NetDevice DeviceOfLine(const std::string& line) {
  os::NetDevice device;
  const size_t id_end = line.find(" \"", 7);
  device.instance_id = line.substr(7, id_end - 7);
  const size_t name_end = line.find('"', id_end + 2);
  device.friendly_name = line.substr(id_end + 2, name_end - id_end - 2);
  const size_t description_end = line.find('"', name_end + 3);
  device.description = line.substr(name_end + 3, description_end - name_end - 3);
  return device;
}

bool MeantToPersist(const std::string& line, bool appeared, const std::set<std::string>& lan_prefixes) {
  // Orphan adapters removed, and the tunnel's network profile renamed.
  if (!appeared && line.rfind("device ", 0) == 0 && IsOrphanAdapter(DeviceOfLine(line))) return true;
  if (line.rfind("profile \"", 0) == 0) {
    const std::string name = line.substr(9, line.size() - 10);
    if (appeared ? name == "Varnel Network" : IsTunnelAdapterName(name)) return true;
  }
  if (line.find("\\NetworkList\\Profiles\\") != std::string::npos && line.find("\\ProfileName = ") != std::string::npos) {
    const size_t open = line.find('"');
    const std::string name = open == std::string::npos ? "" : line.substr(open + 1, line.size() - open - 2);
    if (appeared ? name == "Varnel Network" : IsTunnelAdapterName(name)) return true;
  }
  if (line.rfind("adapter \"", 0) == 0) {
    const size_t close = line.find('"', 9);
    if (close != std::string::npos && IsTunnelAdapterName(line.substr(9, close - 9))) return true;
  }
  if (appeared) {
    // The LAN routes stay, and with them the record that they are the engine's.
    if (!lan_prefixes.empty() && line == "file Varnel/state/lan-routes.txt") return true;
    for (const std::string& prefix : lan_prefixes) {
      if (line.rfind(prefix, 0) == 0) return true;
    }
  }
  return false;
}

}  // namespace

std::set<std::string> LanRoutePrefixes(const std::string& config) {
  std::set<std::string> prefixes;
  std::string text = config;  // the reader cuts the metadata out of its argument
  for (const std::string& entry : ParseTunnelMeta(text).bypass_subnets) {
    std::string network;
    std::string mask;
    bool malformed = false;
    if (!LanSubnetRoute(entry, &network, &mask, &malformed)) continue;
    const std::optional<os::Ipv4> mask_value = ParseIpv4(mask);
    if (!ParseIpv4(network) || !mask_value) continue;
    int length = 0;
    while (length < 32 && (*mask_value & (0x80000000u >> length)) != 0) ++length;
    prefixes.insert("route " + network + "/" + std::to_string(length) + " ");
  }
  return prefixes;
}

std::vector<std::string> Residue(const std::vector<std::string>& before, const std::vector<std::string>& after,
                                 const std::set<std::string>& lan_prefixes) {
  std::vector<std::string> residue;
  std::vector<std::string> gone;
  std::vector<std::string> added;
  std::set_difference(before.begin(), before.end(), after.begin(), after.end(), std::back_inserter(gone));
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
  for (const std::string& line : gone) {
    if (!MeantToPersist(line, false, lan_prefixes)) residue.push_back("- " + line);
  }
  for (const std::string& line : added) {
    if (!MeantToPersist(line, true, lan_prefixes)) residue.push_back("+ " + line);
  }
  return residue;
}

bool TunnelStillUp(SimMachine& machine) {
  std::uint32_t tunnel_index = 0;
  for (const SimAdapter& adapter : machine.network.Adapters()) {
    if (!IsTunnelAdapterName(adapter.name)) continue;
    tunnel_index = adapter.index;
    for (const os::Ipv4Unicast& unicast : adapter.addresses) {
      if (unicast.address == 0x0a005502u) return true;
    }
  }
  for (const os::RouteRow& row : machine.network.Routes()) {
    if (row.destination == 0 && row.mask == 0 && tunnel_index != 0 && row.if_index == tunnel_index) return true;
  }
  return false;
}

}  // namespace varnel::sim
