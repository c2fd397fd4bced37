// What a stop promises in time, on the engine's clock: off the tunnel at once, the call
// back soon after, whatever the connect was doing. A wait slice that grows (a poll of a
// second instead of a tenth) shows here as a figure, not as a slow test.
#include <gtest/gtest.h>

#include "tests/scenario/scenario_fixture.h"

namespace varnel::sim {
namespace {

using nlohmann::json;
using testing::HomeScenario;

constexpr std::uint64_t kTunnelGoneWithinMs = 150;
constexpr std::uint64_t kStopReturnsWithinMs = 250;

TEST(StopTiming, AStopAtAnyMomentTakesTheTunnelDownAtOnceAndReturnsSoon) {
  // Validation, Xray's first second, the adapter wait, the routes, connected.
  for (std::uint64_t at : {200u, 500u, 900u, 1200u, 1800u, 2600u, 4000u}) {
    SCOPED_TRACE("stop at " + std::to_string(at) + " ms");
    json scenario = HomeScenario();
    scenario["stop_at_ms"] = at;
    const ScenarioReport report = RunScenario(scenario);
    ASSERT_TRUE(report.stop_requested_at_ms.has_value());
    ASSERT_TRUE(report.tunnel_gone_at_ms.has_value());
    ASSERT_TRUE(report.exit_callback_at_ms.has_value());
    const std::uint64_t asked = *report.stop_requested_at_ms;
    EXPECT_LE(*report.tunnel_gone_at_ms - asked, kTunnelGoneWithinMs);
    EXPECT_LE(report.stop_returned_ms, kStopReturnsWithinMs);
    EXPECT_LE(*report.exit_callback_at_ms - asked, kStopReturnsWithinMs);
    EXPECT_TRUE(report.residue.empty()) << ::testing::PrintToString(report.residue);
  }
}

}  // namespace
}  // namespace varnel::sim
