/*
 * Decides a TrafficProbe's fate by routing its destination first and only then asking the filter
 * engine. IPv4 text goes to RouteIpv4 and the v4 connect or accept layer, and anything else goes
 * to the IPv6 path. The egress adapter's LUID becomes the connection's local interface.
 */
#include "tests/sim/sim_traffic.h"

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/ipv6_text.h"

namespace varnel::sim {

// IPv4 is tried first.
bool IsProbeAddress(const std::string& text) {
  return ParseIpv4(text).has_value() || ParseIpv6(text).has_value();
}

TrafficVerdict ProbeTraffic(SimNetwork& network, SimFilterEngine& filters, const TrafficProbe& probe) {
  SimFilterEngine::Connection connection;
  // IP protocol numbers: 17 is UDP and 6 is TCP.
  connection.protocol = probe.udp ? 17 : 6;
  connection.remote_port = probe.port;
  connection.app = probe.app;
  SimEgress egress;
  if (const std::optional<os::Ipv4> v4 = ParseIpv4(probe.dst)) {
    egress = network.RouteIpv4(*v4);
    connection.layer = probe.inbound ? os::FilterLayer::kAcceptV4 : os::FilterLayer::kConnectV4;
    connection.remote_v4 = *v4;
  } else {
    // Text that is neither IPv4 nor IPv6 gets an empty egress from RouteIpv6 and so ends as "no
    // route".
    egress = network.RouteIpv6(probe.dst);
    connection.layer = probe.inbound ? os::FilterLayer::kAcceptV6 : os::FilterLayer::kConnectV6;
    connection.remote_v6 = ParseIpv6(probe.dst).value_or(Ipv6Address{});
  }
  // An unrouted probe never reaches the filters.
  if (!egress.found) return TrafficVerdict{"blocked", "", "no route"};
  // The connect and accept layers see the interface the connection uses.
  connection.local_luid = egress.luid;
  const SimFilterEngine::Decision decision = filters.Classify(connection);
  if (!decision.permit) return TrafficVerdict{"blocked", "", decision.filter};
  // A permitted probe goes "tunnel" when its adapter is a Wintun one and "clear" otherwise, and
  // the deciding filter is named in both cases.
  return TrafficVerdict{egress.tunnel ? "tunnel" : "clear", egress.adapter, decision.filter};
}

}  // namespace varnel::sim
