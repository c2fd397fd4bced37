#pragma once
// The root "dns" object of a configuration: the resolvers it names, and forcing
// Xray's own resolvers to the two public ones for tunnel mode.
#include <string>
#include <vector>

namespace varnel {

// IPv4 resolvers of the root "dns" object's "servers" array (plain dotted quads and
// the "address" of object entries), public ones and repeats left out, in order.
std::vector<std::string> ExtractConfiguredDnsServers(const std::string& config);

// Points the root "dns" object (the last one, as Xray reads it) at 8.8.8.8 and
// 1.1.1.1: its "servers" array is replaced, or added when it has none; a root without
// a "dns" member gains one. No other member is touched. False when the text has
// nowhere to put it.
bool ForceDnsServers(std::string& config);

}  // namespace varnel
