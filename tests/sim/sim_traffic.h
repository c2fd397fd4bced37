#pragma once
// Where a program's packet goes on the simulated machine: through the tunnel adapter,
// out of a physical adapter in the clear, or blocked, decided by the routing table and
// by the packet filter as Windows arbitrates it.
#include <cstdint>
#include <string>

#include "tests/sim/sim_filters.h"
#include "tests/sim/sim_network.h"

namespace varnel::sim {

struct TrafficProbe {
  std::string app;        // the program's full path
  bool udp = false;       // else TCP
  std::string dst;        // dotted IPv4 or IPv6 text
  std::uint16_t port = 0;
  bool inbound = false;   // a connection from `dst` accepted, instead of one made to it
};

struct TrafficVerdict {
  std::string verdict;  // "tunnel", "clear" or "blocked"
  std::string via;      // the adapter; empty when blocked
  std::string by;       // the filter that decided (empty when none matched), or "no route"
};

// False for a destination that is neither IPv4 nor IPv6 text.
bool IsProbeAddress(const std::string& text);

TrafficVerdict ProbeTraffic(SimNetwork& network, SimFilterEngine& filters, const TrafficProbe& probe);

}  // namespace varnel::sim
