// Where the simulated machine sends a packet: the route each family's table picks, as
// Windows picks it (the longest matching prefix, then the lowest route metric plus
// interface metric), and the adapter it leaves through.
#include <bitset>

#include "tests/sim/ipv6_text.h"
#include "tests/sim/sim_network.h"

namespace varnel::sim {
namespace {

// The loopback interface's LUID (its interface type, 24, in the type bits).
constexpr std::uint64_t kLoopbackLuid = 24ull << 48;
constexpr char kLoopbackName[] = "Loopback Pseudo-Interface 1";

int PrefixLength(os::Ipv4 mask) { return static_cast<int>(std::bitset<32>(mask).count()); }

SimEgress Leaving(const SimAdapter& adapter) {
  SimEgress egress;
  egress.found = true;
  egress.adapter = adapter.name;
  egress.luid = adapter.luid;
  egress.tunnel = adapter.wintun;
  return egress;
}

SimEgress Loopback() {
  SimEgress egress;
  egress.found = true;
  egress.adapter = kLoopbackName;
  egress.luid = kLoopbackLuid;
  egress.loopback = true;
  return egress;
}

}  // namespace

SimEgress SimNetwork::RouteIpv4(os::Ipv4 destination) {
  if ((destination >> 24) == 127) return Loopback();
  std::lock_guard<std::mutex> lock(mutex_);
  const SimAdapter* best = nullptr;
  int best_length = -1;
  std::uint32_t best_metric = 0;
  for (const os::RouteRow& own : routes_) {
    const os::RouteRow row = Shown(own);
    if ((destination & row.mask) != row.destination) continue;
    const SimAdapter* adapter = FindAdapterByIndex(row.if_index);
    if (adapter == nullptr || !adapter->up) continue;
    const int length = PrefixLength(row.mask);
    if (length > best_length || (length == best_length && row.metric1 < best_metric)) {
      best = adapter;
      best_length = length;
      best_metric = row.metric1;
    }
  }
  return best == nullptr ? SimEgress{} : Leaving(*best);
}

SimEgress SimNetwork::RouteIpv6(const std::string& text) {
  const std::optional<Ipv6Address> parsed = ParseIpv6(text);
  if (!parsed) return SimEgress{};
  const Ipv6Address& destination = *parsed;
  Ipv6Address loopback = {};
  loopback[15] = 1;
  if (destination == loopback) return Loopback();
  std::lock_guard<std::mutex> lock(mutex_);
  const SimAdapter* best = nullptr;
  int best_length = -1;
  std::uint32_t best_metric = 0;
  auto consider = [&](const SimAdapter& adapter, const Ipv6Address& prefix, int length, std::uint32_t route_metric) {
    if (!adapter.up || !InIpv6Prefix(destination, prefix, length)) return;
    const std::uint32_t metric = route_metric + adapter.metric6;
    if (length > best_length || (length == best_length && metric < best_metric)) {
      best = &adapter;
      best_length = length;
      best_metric = metric;
    }
  };
  for (const SimAdapter& adapter : adapters_) {
    if (adapter.ipv6.empty()) continue;
    // An IPv6 interface has its link-local prefix and reaches multicast on its link.
    consider(adapter, Ipv6Address{0xfe, 0x80}, 64, 256);
    consider(adapter, Ipv6Address{0xff}, 8, 256);
    for (const std::string& unicast : adapter.ipv6) {
      Ipv6Address prefix;
      int length = 0;
      if (ParseIpv6Prefix(unicast, &prefix, &length)) consider(adapter, prefix, length, 256);
    }
    if (adapter.ipv6_default && !adapter.gateway6.empty()) consider(adapter, Ipv6Address{}, 0, 256);
  }
  for (const SimRoute6& route : routes6_) {
    Ipv6Address prefix;
    int length = 0;
    const SimAdapter* adapter = FindAdapterByIndex(route.if_index);
    if (adapter != nullptr && ParseIpv6Prefix(route.dest, &prefix, &length)) consider(*adapter, prefix, length, route.metric);
  }
  return best == nullptr ? SimEgress{} : Leaving(*best);
}

}  // namespace varnel::sim
