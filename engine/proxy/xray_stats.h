#pragma once
// Reading what the Xray command line prints for proxy mode: the counters of
// "api statsquery" and the core's version.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "engine/tunnel/tunnel_stats.h"

namespace varnel {

// Every counter of a statsquery output, line by line as Xray prints it: a "name" line
// starts an entry, its "value" line sets it, a line with "}" ends it. Xray prints 64-bit
// values as quoted strings ("value": "1245"); a bare number counts as well; anything
// else, or no value line, counts 0.
std::map<std::string, std::int64_t> ParseStatsQuery(std::string_view output);
// The outbounds' counters ("outbound>>>TAG>>>traffic>>>uplink|downlink") but the API's,
// into the two totals: each byte once. An inbound counts the same traffic again, and
// the API's own queries are not the user's.
TrafficTotals SumTraffic(const std::map<std::string, std::int64_t>& counters);
// The three-part number after "Xray" and blanks ("Xray 26.1.13 (...)" gives
// "26.1.13"); empty when there is none.
std::string CoreVersionNumber(std::string_view output);

}  // namespace varnel
