/*
 * Checks the tunnel adapter name rule and how one name is picked from a list of adapters.
 */
#include "engine/tunnel/tunnel_adapter_name.h"

#include <gtest/gtest.h>

namespace {

using varnel::os::AdapterInfo;

// The other two fields are 0, so only names can decide.
std::vector<AdapterInfo> Named(std::initializer_list<const char*> names) {
  std::vector<AdapterInfo> out;
  for (const char* n : names) out.push_back(AdapterInfo{n, 0, 0});
  return out;
}

// A name matches when it is exactly "Varnel", or "Varnel", one space and digits only. Leading
// zeros and numbers past 64 bits still pass.
TEST(TunnelAdapterName, Rule) {
  const struct {
    const char* name;
    bool matches;
  } cases[] = {
      {"Varnel", true},       {"Varnel 2", true},    {"Varnel 10", true},
      {"Varnel 007", true},   {"Varnel 99999999999999999999999", true},
      {"varnel", false},      {"Varnel ", false},    {"Varnel  2", false},
      {"Varnel2", false},     {"Varnel 2a", false},  {"Varnel -1", false},
      {"Varnel Network", false}, {" Varnel", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(varnel::IsTunnelAdapterName(c.name), c.matches) << c.name;
}

// The exact name wins wherever it stands. Otherwise 9 beats 10 and a 20-digit suffix, so suffixes
// compare as numbers.
TEST(TunnelAdapterName, ExactNameWinsElseLowestNumber) {
  EXPECT_EQ(varnel::FindTunnelAdapterName(Named({"Varnel 3", "Ethernet", "Varnel", "Varnel 1"})), "Varnel");
  EXPECT_EQ(varnel::FindTunnelAdapterName(Named({"Varnel 10", "Varnel 9", "Varnel 99999999999999999999"})),
            "Varnel 9");
  EXPECT_EQ(varnel::FindTunnelAdapterName(Named({"Ethernet", "Varnel2", "Wi-Fi"})), "");
  EXPECT_EQ(varnel::FindTunnelAdapterName({}), "");
}

}  // namespace
