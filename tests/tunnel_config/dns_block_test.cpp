// Forcing Xray's resolvers must edit the root "dns" object and nothing else, and leave
// one "dns" member that Xray then uses.
#include "engine/tunnel/dns_block.h"

#include <gtest/gtest.h>

#include "tests/sim/xray_loader.h"

namespace {

using Json = nlohmann::json;

// The two resolvers ForceDnsServers writes, in the order the tests expect.
const Json kForced = Json::array({"8.8.8.8", "1.1.1.1"});

struct ForceCase {
  const char* name;
  std::string config;
};

class ForceDnsServersTest : public ::testing::TestWithParam<ForceCase> {};

// Parses the text before and after forcing. Afterwards dns must be an object whose servers are
// exactly the forced pair, and every other root member and every other dns member must be
// unchanged. Where the root dns was absent or not an object, the new block must also carry
// queryStrategy UseIPv4.
TEST_P(ForceDnsServersTest, OnlyTheRootDnsObjectChanges) {
  std::string error;
  const Json before = varnel::sim::ParseXrayConfig(GetParam().config, &error);
  ASSERT_EQ(error, "");
  std::string text = GetParam().config;
  ASSERT_TRUE(varnel::ForceDnsServers(text));
  const Json after = varnel::sim::ParseXrayConfig(text, &error);
  ASSERT_EQ(error, "") << text;

  ASSERT_TRUE(after["dns"].is_object()) << text;
  EXPECT_EQ(after["dns"]["servers"], kForced) << text;
  for (const auto& [key, value] : before.items()) {
    if (key != "dns") EXPECT_EQ(after[key], value) << key << " in\n" << text;
  }
  if (before.contains("dns") && before["dns"].is_object()) {
    for (const auto& [key, value] : before["dns"].items()) {
      if (key != "servers") EXPECT_EQ(after["dns"][key], value) << key << " in\n" << text;
    }
  } else {
    EXPECT_EQ(after["dns"]["queryStrategy"], "UseIPv4") << text;
  }
}

const char kShadowsocks[] =
    R"({"protocol": "shadowsocks", "settings": {"servers": [{"address": "203.0.113.9", "port": 8388,)"
    R"( "method": "aes-256-gcm", "password": "p"}]}})";

// The shapes cover a dns block whose first servers array lies in a dns outbound, no dns at all,
// and empty, blank and comment-only objects (the comment holds '}' and ','). They also cover null
// dns or servers, brackets inside resolver strings, a commented-out dns ahead of the real one and
// a brace in a leading comment. The last shape has dns only under routing, which must stay while a
// root dns is added beside it.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ForceDnsServersTest,
    ::testing::Values(
        ForceCase{"DnsWithoutServersAheadOfADnsOutbound",
                  std::string(R"({"dns": {"hosts": {"a.example": "10.0.0.1"}, "tag": "dns-in"}, "outbounds": [)") +
                      R"({"protocol": "dns", "tag": "dns-out"}, )" + kShadowsocks + "]}"},
        ForceCase{"DnsOutboundAndNoDnsBlock",
                  std::string(R"({"outbounds": [{"protocol": "dns"}, )") + kShadowsocks + "]}"},
        ForceCase{"EmptyDnsObject", R"({"log": {}, "dns": {}})"},
        ForceCase{"BlankDnsObject", "{\"dns\": { \n }, \"log\": {}}"},
        ForceCase{"DnsObjectHoldingOnlyAComment", "{\"dns\": { /* none, } */ }, \"log\": {}}"},
        ForceCase{"NullDns", R"({"dns": null, "log": {}})"},
        ForceCase{"NullServers", R"({"dns": {"servers": null, "tag": "d"}})"},
        ForceCase{"ObjectResolversWithBrackets",
                  R"({"dns": {"servers": [{"address": "10.0.0.53", "domains": ["geosite:cn", "x]y"]}, "a[b"],)"
                  R"( "queryStrategy": "UseIP"}, "outbounds": []})"},
        ForceCase{"CommentedOutDnsFirst",
                  "{\n// \"dns\": {\"servers\": []},\n\"log\": {},\n\"dns\": {\"servers\": [\"10.0.0.1\"]}}"},
        ForceCase{"LeadingCommentWithBrace", "/* { */ {\"log\": {}}"},
        ForceCase{"DnsOnlyInANestedObject", R"({"routing": {"dns": {"servers": ["10.0.0.2"]}}})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForceDnsServers, TheLastOfRepeatedDnsMembersDecides) {
  // Xray's decoder reads both into one object; the later "servers" wins.
  const struct {
    std::string config, expected;
  } cases[] = {
      {R"({"dns": {"servers": ["10.0.0.1"]}, "dns": {"tag": "d"}})",
       R"({"dns": {"servers": ["10.0.0.1"]}, "dns": {"servers":["8.8.8.8","1.1.1.1"],"tag": "d"}})"},
      {R"({"dns": {"servers": ["10.0.0.1"]}, "dns": {"servers": ["10.0.0.2"], "servers": []}})",
       R"({"dns": {"servers": ["10.0.0.1"]}, "dns": {"servers": ["8.8.8.8","1.1.1.1"], "servers": ["8.8.8.8","1.1.1.1"]}})"},
      {R"({"dns": {"servers": ["10.0.0.1"]}, "dns": null})",
       R"({"dns": {"servers": ["10.0.0.1"]}, "dns": {"servers":["8.8.8.8","1.1.1.1"],"queryStrategy":"UseIPv4"}})"},
  };
  for (const auto& c : cases) {
    std::string text = c.config;
    ASSERT_TRUE(varnel::ForceDnsServers(text));
    EXPECT_EQ(text, c.expected);
    EXPECT_EQ(varnel::ExtractConfiguredDnsServers(text), std::vector<std::string>{});
  }
}

// Keys spelled in another case are still found, and their spelling is kept in the output.
TEST(ForceDnsServers, MemberNamesMatchAsXrayMatchesThem) {
  std::string text = R"({"DNS": {"Servers": ["10.0.0.3"]}, "log": {}})";
  ASSERT_TRUE(varnel::ForceDnsServers(text));
  EXPECT_EQ(text, R"({"DNS": {"Servers": ["8.8.8.8","1.1.1.1"]}, "log": {}})");
}

// Text with no object is refused and left as it was.
TEST(ForceDnsServers, TextWithoutAnObject) {
  std::string none = "[1, 2]";
  EXPECT_FALSE(varnel::ForceDnsServers(none));
  EXPECT_EQ(none, "[1, 2]");
}

}  // namespace
