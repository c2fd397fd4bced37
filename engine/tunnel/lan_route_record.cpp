/*
 * Keeps the LAN routes that connects leave behind in a tab-separated file under the machine's
 * state folder. WriteLeftLanRoutes replaces or removes the file, and ReadLeftLanRoutes reads it
 * back only when the header matches and the file is machine-owned. StillRouted then drops routes
 * the table no longer holds. IsLeftLanRoute lets callers recognise such a route in a routing table
 * row by exact destination, mask and next hop.
 */
#include "engine/tunnel/lan_route_record.h"

#include <algorithm>
#include <string>

#include "engine/support/machine_folders.h"
#include "engine/support/state_text.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/ipv4_text.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

// The file's first line must be exactly this, or the whole file is ignored on read.
constexpr char kHeader[] = "varnel-lan-routes 1";

// ProgramData\Varnel\state\lan-routes.txt once the folder is the system's; empty otherwise.
fs::path RecordFile(const os::Os& system) {
  if (system.paths == nullptr || system.state_files == nullptr) return fs::path();
  std::vector<fs::path> moved;
  // Folder levels that EnsureVarnelFolder moved aside are only logged; with no folder the record
  // path is empty, and both read and write then do nothing.
  const std::optional<fs::path> folder = EnsureVarnelFolder(*system.paths, "state", &moved);
  for (const fs::path& level : moved) {
    TunnelLog("bypass: " + PathUtf8(level) + " was not the system's; moved aside, not read");
  }
  if (!folder) return fs::path();
  return *folder / "lan-routes.txt";
}

bool ParseLine(const std::string& line, LeftLanRoute* route) {
  const std::vector<std::string> fields = SplitText(line, '\t');
  // A line is destination, mask and next hop separated by tabs; any other field count, or a field
  // ParseIpv4 refuses, drops the line.
  if (fields.size() != 3) return false;
  const std::optional<os::Ipv4> destination = ParseIpv4(fields[0]);
  const std::optional<os::Ipv4> mask = ParseIpv4(fields[1]);
  const std::optional<os::Ipv4> next_hop = ParseIpv4(fields[2]);
  if (!destination || !mask || !next_hop) return false;
  *route = LeftLanRoute{*destination, *mask, *next_hop};
  return true;
}

}  // namespace

bool IsLeftLanRoute(const std::vector<LeftLanRoute>& left, const os::RouteRow& row) {
  for (const LeftLanRoute& route : left) {
    if (route.destination == row.destination && route.mask == row.mask && route.next_hop == row.next_hop) return true;
  }
  return false;
}

std::vector<LeftLanRoute> ReadLeftLanRoutes(const os::Os& system) {
  std::vector<LeftLanRoute> left;
  const fs::path file = RecordFile(system);
  // RecordFile already returned empty when paths or state_files is null, so both are non-null
  // below.
  if (file.empty() || system.routes == nullptr) return left;
  const std::optional<std::string> text = system.state_files->Read(file);
  if (!text) return left;
  // Believed, these lines would let a connect delete the machine's own routes.
  if (!system.paths->MachineOwned(file)) {
    TunnelLog("bypass: " + PathUtf8(file) + " is not the system's; not read");
    return left;
  }
  const std::vector<std::string> lines = TextLines(*text);
  if (lines.empty() || lines.front() != kHeader) return left;
  std::vector<LeftLanRoute> recorded;
  for (size_t i = 1; i < lines.size(); ++i) {
    LeftLanRoute route;
    // Blank and malformed lines are skipped without a log line; the rest are kept in file order.
    if (!lines[i].empty() && ParseLine(lines[i], &route)) recorded.push_back(route);
  }
  // A reboot took them: a route the user makes later with the same shape is the user's.
  return StillRouted(system, recorded);
}

std::vector<LeftLanRoute> StillRouted(const os::Os& system, const std::vector<LeftLanRoute>& routes) {
  if (system.routes == nullptr) return routes;
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  // Any read outcome other than kOk keeps every route, so a failed read never drops one.
  if (table.outcome != os::RouteRead::kOk) return routes;
  std::vector<LeftLanRoute> held;
  for (const LeftLanRoute& route : routes) {
    const bool routed = std::any_of(table.rows.begin(), table.rows.end(), [&route](const os::RouteRow& row) {
      // Only an exact match on all three fields counts; the same prefix through another gateway
      // does not.
      return route == LeftLanRoute{row.destination, row.mask, row.next_hop};
    });
    if (routed) held.push_back(route);
  }
  return held;
}

void WriteLeftLanRoutes(const os::Os& system, const std::vector<LeftLanRoute>& left) {
  const fs::path file = RecordFile(system);
  if (file.empty()) return;
  if (left.empty()) {
    system.state_files->Remove(file);
    return;
  }
  std::string text = std::string(kHeader) + "\n";
  for (const LeftLanRoute& route : left) {
    text += FormatIpv4(route.destination) + "\t" + FormatIpv4(route.mask) + "\t" + FormatIpv4(route.next_hop) + "\n";
  }
  if (!system.state_files->Replace(file, text)) {
    TunnelLog("bypass: cannot write " + PathUtf8(file) + "; a later connect will take these LAN routes for the machine's");
  }
}

}  // namespace varnel
