#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace varnel {

struct TrafficTotals {
  std::uint64_t uplink = 0;
  std::uint64_t downlink = 0;
};

// The "proxy" outbound's totals from the output of "xray api statsquery": the entries
// of its "stat" array whose names carry the uplink or downlink counter, summed. Xray
// prints a 64-bit value as a string ("value": "1245"); a plain number counts too, and
// an entry without a value counts 0. No "stat" array: 0 and 0.
TrafficTotals ParseTunnelStats(std::string_view output);

// The statistics loop while `active` holds: `query` asks Xray (true with its output when
// it answered in time), `store` keeps the totals, `sleep` waits up to 1000 ms and ends
// early when the flag drops. A failed query, or one that ends after the flag dropped,
// keeps the last totals.
void RunStatsLoop(const std::atomic<bool>& active, const std::function<bool(std::string*)>& query,
                  const std::function<void(const TrafficTotals&)>& store,
                  const std::function<void(std::uint32_t)>& sleep);

}  // namespace varnel
