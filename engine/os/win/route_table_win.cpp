/*
 * Reads, deletes, adds and looks up IPv4 routes through the IP Helper API, and checks whether any
 * IPv6 default route exists. FromNative and ToNative translate between the system's
 * MIB_IPFORWARDROW and RouteRow. They convert destination, mask and next hop between network and
 * host byte order, so RouteRow holds addresses in host order. A row from ReadIpv4Routes can be
 * passed unchanged to DeleteRoute, while AddRoute forces the protocol before creating it. The IPv6
 * check reads a separately allocated table that goes back through FreeMibTable.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "engine/os/win/win_os.h"

namespace varnel::os::win {
namespace {

// Only the three address fields are byte-swapped; the index, type, protocol, age and metrics are
// native integers and copy straight across.
RouteRow FromNative(const MIB_IPFORWARDROW& n) {
  RouteRow r;
  r.destination = ntohl(n.dwForwardDest);
  r.mask = ntohl(n.dwForwardMask);
  r.policy = n.dwForwardPolicy;
  r.next_hop = ntohl(n.dwForwardNextHop);
  r.if_index = n.dwForwardIfIndex;
  r.type = n.dwForwardType;
  r.protocol = n.dwForwardProto;
  r.age = n.dwForwardAge;
  r.next_hop_as = n.dwForwardNextHopAS;
  r.metric1 = n.dwForwardMetric1;
  r.metric2 = n.dwForwardMetric2;
  r.metric3 = n.dwForwardMetric3;
  r.metric4 = n.dwForwardMetric4;
  r.metric5 = n.dwForwardMetric5;
  return r;
}

// Deleting matches the row on its fields and re-adding restores it, so every one goes
// back as read.
MIB_IPFORWARDROW ToNative(const RouteRow& r) {
  MIB_IPFORWARDROW n{};
  n.dwForwardDest = htonl(r.destination);
  n.dwForwardMask = htonl(r.mask);
  n.dwForwardPolicy = r.policy;
  n.dwForwardNextHop = htonl(r.next_hop);
  n.dwForwardIfIndex = r.if_index;
  n.dwForwardType = r.type;
  n.dwForwardProto = r.protocol;
  n.dwForwardAge = r.age;
  n.dwForwardNextHopAS = r.next_hop_as;
  n.dwForwardMetric1 = r.metric1;
  n.dwForwardMetric2 = r.metric2;
  n.dwForwardMetric3 = r.metric3;
  n.dwForwardMetric4 = r.metric4;
  n.dwForwardMetric5 = r.metric5;
  return n;
}

struct MibTableFree {
  void operator()(void* table) const { FreeMibTable(table); }
};

}  // namespace

Ipv4Routes WinRouteTable::ReadIpv4Routes() {
  Ipv4Routes out;
  ULONG size = 0;
  // A null buffer only asks for the size; any result other than ERROR_INSUFFICIENT_BUFFER ends the
  // read as kSizingFailed before anything is allocated.
  if (GetIpForwardTable(nullptr, &size, FALSE) != ERROR_INSUFFICIENT_BUFFER) {
    out.outcome = RouteRead::kSizingFailed;
    return out;
  }
  std::vector<unsigned char> buffer;
  DWORD status = ERROR_INSUFFICIENT_BUFFER;
  // The table can grow between the sizing call and the read.
  for (int attempt = 0; attempt < 3 && status == ERROR_INSUFFICIENT_BUFFER; ++attempt) {
    // Each call rewrites size with the current need, so a retry after the table grew reallocates
    // to the new figure; after three tries the last status stands. TRUE asks for sorted rows.
    buffer.assign(size, 0);
    status = GetIpForwardTable(reinterpret_cast<MIB_IPFORWARDTABLE*>(buffer.data()), &size, TRUE);
  }
  if (status != NO_ERROR || buffer.size() < offsetof(MIB_IPFORWARDTABLE, table)) {
    out.outcome = RouteRead::kReadFailed;
    return out;
  }
  const auto* table = reinterpret_cast<const MIB_IPFORWARDTABLE*>(buffer.data());
  // room bounds the count by what the buffer really holds: with a 4-byte count header and 56-byte
  // rows, a 116-byte buffer gives (116 - 4) / 56 = 2, so a reported count of 3 is refused rather
  // than read past the end.
  const std::size_t room = (buffer.size() - offsetof(MIB_IPFORWARDTABLE, table)) / sizeof(MIB_IPFORWARDROW);
  if (table->dwNumEntries > room) {
    out.outcome = RouteRead::kReadFailed;
    return out;
  }
  out.rows.reserve(table->dwNumEntries);
  for (DWORD i = 0; i < table->dwNumEntries; ++i) out.rows.push_back(FromNative(table->table[i]));
  out.outcome = RouteRead::kOk;
  return out;
}

bool WinRouteTable::DeleteRoute(const RouteRow& row) {
  MIB_IPFORWARDROW native = ToNative(row);
  return DeleteIpForwardEntry(&native) == NO_ERROR;
}

bool WinRouteTable::AddRoute(const RouteRow& row) {
  // Every field is copied from the row, so only the protocol differs from what was read.
  MIB_IPFORWARDROW native = ToNative(row);
  // The system accepts only routes created as network management's.
  native.dwForwardProto = MIB_IPPROTO_NETMGMT;
  return CreateIpForwardEntry(&native) == NO_ERROR;
}

BestRoute WinRouteTable::FindBestRoute(Ipv4 destination) {
  BestRoute best;
  MIB_IPFORWARDROW native{};
  // A source address of 0 leaves the source unspecified; the raw Win32 error is kept in
  // best.error, and row is filled only on NO_ERROR.
  best.error = GetBestRoute(htonl(destination), 0, &native);
  if (best.error == NO_ERROR) best.row = FromNative(native);
  return best;
}

bool WinRouteTable::HasIpv6DefaultRoute() {
  MIB_IPFORWARD_TABLE2* raw = nullptr;
  const DWORD status = GetIpForwardTable2(AF_INET6, &raw);
  // Owning the pointer right after the call makes every return below free the table through
  // MibTableFree; a null pointer never reaches the deleter.
  const std::unique_ptr<MIB_IPFORWARD_TABLE2, MibTableFree> table(raw);
  if (status != NO_ERROR || !table) return false;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    // A prefix length of 0 is ::/0, so the first such row answers true whatever its interface or
    // metric.
    if (table->Table[i].DestinationPrefix.PrefixLength == 0) return true;
  }
  return false;
}

}  // namespace varnel::os::win
