#pragma once
#include <cstdint>
#include <vector>

#include "engine/os/ipv4.h"

namespace varnel::os {

// One IPv4 forwarding row with every field the system gives, so it can be deleted
// exactly as read.
struct RouteRow {
  Ipv4 destination = 0;
  Ipv4 mask = 0;
  std::uint32_t policy = 0;
  Ipv4 next_hop = 0;
  std::uint32_t if_index = 0;
  std::uint32_t type = 0;
  std::uint32_t protocol = 0;
  std::uint32_t age = 0;
  std::uint32_t next_hop_as = 0;
  std::uint32_t metric1 = 0;
  std::uint32_t metric2 = 0;
  std::uint32_t metric3 = 0;
  std::uint32_t metric4 = 0;
  std::uint32_t metric5 = 0;
};

enum class RouteRead {
  kOk,
  kSizingFailed,  // the first call did not ask for a buffer
  kReadFailed,    // the second call failed
};

struct Ipv4Routes {
  RouteRead outcome = RouteRead::kReadFailed;
  std::vector<RouteRow> rows;  // sorted as the system sorts them
};

struct BestRoute {
  std::uint32_t error = 0;  // 0: `row` holds the route
  RouteRow row;
};

// The machine's IP routing tables.
class RouteTable {
 public:
  virtual ~RouteTable() = default;
  // The IPv4 table, asked for its size first, then read sorted.
  virtual Ipv4Routes ReadIpv4Routes() = 0;
  // Deletes the row as read; true when the system removed it.
  virtual bool DeleteRoute(const RouteRow& row) = 0;
  // Puts back a row read earlier (as a network-management route, the only kind a
  // program may create); true when the system created it.
  virtual bool AddRoute(const RouteRow& row) = 0;
  // The route the system would use towards `destination` from any source.
  virtual BestRoute FindBestRoute(Ipv4 destination) = 0;
  // True when any IPv6 route has prefix length 0; false when the table is unreadable.
  virtual bool HasIpv6DefaultRoute() = 0;
};

}  // namespace varnel::os
