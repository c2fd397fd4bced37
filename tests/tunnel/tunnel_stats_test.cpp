/*
 * Checks how stats query output becomes uplink and downlink totals for the proxy outbound. Also
 * checks how the polling loop drives its query, store and sleep callbacks until its flag drops.
 */
#include "engine/tunnel/tunnel_stats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

// One parse case: a label, the raw query output and the totals it must yield.
struct StatsCase {
  const char* name;
  std::string output;
  std::uint64_t uplink;
  std::uint64_t downlink;
};

TEST(ParseTunnelStats, Cases) {
  const StatsCase cases[] = {
      {"protobuf JSON as Xray prints it: strings, zero present",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "1245"},)"
       R"( {"name": "outbound>>>proxy>>>traffic>>>downlink", "value": "0"}]})",
       1245, 0},
      {"plain numbers", R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>downlink","value":77}]})", 0, 77},
      {"several uplink entries are summed",
       R"({"stat": [{"name": "user>>>a>>>outbound>>>proxy>>>traffic>>>uplink", "value": "10"},)"
       R"( {"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "5"}]})",
       15, 0},
      {"an entry without a value adds 0", R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>downlink"}]})", 0, 0},
      {"other outbounds and inbounds are not ours",
       R"({"stat": [{"name": "outbound>>>direct>>>traffic>>>uplink", "value": "9"},)"
       R"( {"name": "inbound>>>api>>>traffic>>>downlink", "value": "9"}]})",
       0, 0},
      {"an error text", "failed to dial 127.0.0.1:10086: connection refused", 0, 0},
      {"no counters at all", "{}\n", 0, 0},
      {"a counter past 64 bits saturates",
       R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "99999999999999999999999"}]})",
       UINT64_MAX, 0},
  };
  // Only proxy-outbound uplink or downlink entries count, even behind a user>>>a>>> prefix. Values
  // may be quoted or plain, and a missing value adds 0. Output that is not stats JSON gives 0 and
  // 0, and a value past 64 bits clamps to UINT64_MAX.
  for (const StatsCase& c : cases) {
    const varnel::TrafficTotals totals = varnel::ParseTunnelStats(c.output);
    EXPECT_EQ(totals.uplink, c.uplink) << c.name;
    EXPECT_EQ(totals.downlink, c.downlink) << c.name;
  }
}

// Each pass asks once and sleeps; failures and a query that outlives the session keep
// the last totals; the loop ends when the flag drops.
TEST(RunStatsLoop, KeepsTheLastTotalsThroughFailures) {
  std::atomic<bool> active{true};
  const std::string answer = R"({"stat": [{"name": "outbound>>>proxy>>>traffic>>>uplink", "value": "7"}]})";
  int queries = 0;
  std::vector<std::uint64_t> stored;
  std::vector<std::uint32_t> sleeps;
  // The callbacks are a query that fills the output and reports success, a store for parsed
  // totals, and a sleep in milliseconds.
  varnel::RunStatsLoop(
      active,
      [&](std::string* output) {
        ++queries;
        *output = answer;
        if (queries == 2) return false;   // Xray did not answer in time
        if (queries == 3) active = false;  // the session ended during the query
        return true;
      },
      [&](const varnel::TrafficTotals& totals) { stored.push_back(totals.uplink); },
      [&](std::uint32_t ms) { sleeps.push_back(ms); });
  // Three queries with one stored value show that neither the failed pass nor the pass ending
  // after the flag dropped reaches the store. Every pass, the last included, still sleeps 1000 ms.
  EXPECT_EQ(queries, 3);
  EXPECT_EQ(stored, std::vector<std::uint64_t>{7});
  EXPECT_EQ(sleeps, (std::vector<std::uint32_t>{1000, 1000, 1000}));
}

}  // namespace
