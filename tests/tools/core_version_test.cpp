/*
 * Checks CoreAcceptsProcessRules on version lines. Versions from 26.1.13 upward give true and
 * older ones give false. A line without a three-part version, including an empty one, gives
 * nullopt, so callers can tell an unknown version from one that is too old.
 */
#include <gtest/gtest.h>

#include "tools/varnelctl/self_check.h"

namespace {

TEST(CoreAcceptsProcessRules, FromVersion26_1_13) {
  struct Case {
    const char* line;
    std::optional<bool> expected;
  } cases[] = {
      {"Xray 26.1.13 (Xray, Penetrates Everything.) abc (go1.25 windows/amd64)", true},
      {"Xray 26.2.0 (Xray, Penetrates Everything.)", true},
      {"Xray 27.0.1", true},
      {"Xray 26.1.12 (Xray, Penetrates Everything.)", false},
      {"Xray 25.12.31", false},
      {"Xray 1.8.24 (Xray, Penetrates Everything.) Custom (go1.21.4 windows/amd64)", false},
      {"Xray 26.1 beta", std::nullopt},
      {"no answer", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(varnel::ctl::CoreAcceptsProcessRules(c.line), c.expected) << c.line;
}

}  // namespace
