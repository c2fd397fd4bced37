// The DNS guard as filters on the simulated filter engine: what is in force while the
// tunnel is up, and nothing once it is removed.
#include "engine/tunnel/dns_guard.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sim/sim_machine.h"

namespace varnel {
namespace {

using Lines = std::vector<std::string>;

Lines Wfp(sim::SimMachine& machine) {
  Lines lines = machine.filters.StateLines();
  std::sort(lines.begin(), lines.end());
  return lines;
}

TEST(DnsGuard, BlocksPort53OffTheTunnelButForTheTwoResolversInTheHighestSublayer) {
  sim::SimMachine machine;
  DnsGuard guard;
  ASSERT_TRUE(guard.Install(machine.os, 777));
  const std::string in = " sublayer={C47D2B90-1E6A-4F30-9B52-3D8E71A0C6F5} ";
  EXPECT_EQ(Wfp(machine),
            (Lines{
                "wfp filter \"Varnel DNS leak guard\" v4" + in + "weight=8 block proto=17 port=53 luid!=777",
                "wfp filter \"Varnel DNS leak guard\" v4" + in + "weight=8 block proto=6 port=53 luid!=777",
                "wfp filter \"Varnel DNS leak guard\" v6" + in + "weight=8 block proto=17 port=53 luid!=777",
                "wfp filter \"Varnel DNS leak guard\" v6" + in + "weight=8 block proto=6 port=53 luid!=777",
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=17 port=53 remote=1.1.1.1",
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=17 port=53 remote=8.8.8.8",
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=6 port=53 remote=1.1.1.1",
                "wfp filter \"Varnel allow Xray DNS bypass\" v4" + in + "weight=15 permit proto=6 port=53 remote=8.8.8.8",
                "wfp provider {C47D2B90-1E6A-4F31-9B52-3D8E71A0C6F5} \"Varnel\"",
                // Arbitrated before every other sublayer.
                "wfp sublayer {C47D2B90-1E6A-4F30-9B52-3D8E71A0C6F5} \"Varnel DNS Guard\" weight=65535",
            }));
  guard.Remove();
  EXPECT_TRUE(Wfp(machine).empty());
}

}  // namespace
}  // namespace varnel
