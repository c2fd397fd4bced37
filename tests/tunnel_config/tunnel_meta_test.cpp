/*
 * Checks RemoveJsonMember, which cuts one member of a JSON object out of raw text. Also checks
 * ParseTunnelMeta, which reads the blocked-apps list and the varnelMeta object and cuts both from
 * the configuration. The cut tests fix exactly which comma and blanks leave with the member. The
 * meta tests fix what each list keeps, drops or splits.
 */
#include "engine/tunnel/tunnel_meta.h"

#include <gtest/gtest.h>

namespace {

using varnel::ParseTunnelMeta;
using varnel::RemoveJsonMember;

struct CutCase {
  const char* name;
  std::string text;
  std::string key;
  std::string expected;
};

class RemoveJsonMemberTest : public ::testing::TestWithParam<CutCase> {};

TEST_P(RemoveJsonMemberTest, CutsTheMemberWithOneComma) {
  const CutCase& c = GetParam();
  std::string text = c.text;
  // An empty key stands for a position at the end of the text, which must leave the text
  // unchanged.
  const size_t pos = c.key.empty() ? text.size() : text.find(c.key);
  RemoveJsonMember(text, pos);
  EXPECT_EQ(text, c.expected);
}

// A member followed by a comma takes that comma and leaves the blank after it, so "First" gives {
// "a": 1}. A last member takes the comma before it and the blanks after that comma. An unclosed
// value, or a scalar value such as 5, leaves the text unchanged.
INSTANTIATE_TEST_SUITE_P(
    Positions, RemoveJsonMemberTest,
    ::testing::Values(
        CutCase{"Last", R"({"a": 1, "m": {"x": [1]}})", "\"m\"", R"({"a": 1})"},
        CutCase{"First", R"({"m": {"x": 1}, "a": 1})", "\"m\"", R"({ "a": 1})"},
        CutCase{"Middle", R"({"a": 1, "m": [1, [2]], "b": 2})", "\"m\"", R"({"a": 1, "b": 2})"},
        CutCase{"Only", "{\n  \"m\": {}\n}", "\"m\"", "{\n}"},
        CutCase{"BlanksBeforeComma", "{\"a\": 1 ,\r\n\t \"m\": {}}", "\"m\"", "{\"a\": 1 }"},
        CutCase{"FollowingCommaAfterBlanks", "{\"m\": []  \n , \"a\": 1}", "\"m\"", "{ \"a\": 1}"},
        CutCase{"OnlyOpeningKindCounts", R"({"m": {"s": "]"}, "a": 1})", "\"m\"", R"({ "a": 1})"},
        // Brackets inside names are text: neither an early end nor a cut into the next member.
        CutCase{"ClosingBracketInAString", R"({"m": ["a].exe"], "a": [1]})", "\"m\"", R"({ "a": [1]})"},
        CutCase{"OpeningBracketInAString", R"({"m": ["Game [x64.exe"], "a": [1]})", "\"m\"", R"({ "a": [1]})"},
        CutCase{"EscapedQuoteInAString", R"({"a": 1, "m": {"s": "q\"}"}})", "\"m\"", R"({"a": 1})"},
        CutCase{"UnclosedValueUnchanged", R"({"a": 1, "m": {"x": 1)", "\"m\"", R"({"a": 1, "m": {"x": 1)"},
        CutCase{"NoValueUnchanged", R"({"a": 1, "m": 5})", "\"m\"", R"({"a": 1, "m": 5})"},
        CutCase{"PositionAtEndUnchanged", R"({"a": 1})", "", R"({"a": 1})"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParseTunnelMeta, ReadsAndCutsBothMembers) {
  std::string config = R"({"__varnel_blocked_apps":["chrome.exe","C:\\Tools\\tool.exe","chrome.exe"],)"
                       R"( "log": {}, "varnelMeta": {"PanelHost": "panel.example.com",)"
                       R"( "bypassSubnets": ["192.168.1.0/24", "10.0.0.0/8"],)"
                       R"( "directDomains": ["geosite:private", "*.example.com", "bad domain", "a/b", "caf\u00e9"],)"
                       R"( "shareProxyPorts": [1080, "8080", 0, 70000, 123456]}, "outbounds": []})";
  const varnel::TunnelMeta meta = ParseTunnelMeta(config);
  EXPECT_EQ(config, R"({ "log": {}, "outbounds": []})");
  EXPECT_EQ(meta.panel_host, "panel.example.com");
  EXPECT_EQ(meta.blocked_apps, (std::vector<std::string>{"chrome.exe", R"(C:\\Tools\\tool.exe)", "chrome.exe"}));
  EXPECT_EQ(meta.bypass_subnets, (std::vector<std::string>{"192.168.1.0/24", "10.0.0.0/8"}));
  EXPECT_EQ(meta.direct_domains, (std::vector<std::string>{"geosite:private", "*.example.com"}));
  // 70000 is out of range; 123456 reads as 12345 then 6.
  EXPECT_EQ(meta.share_proxy_ports, (std::vector<std::int32_t>{1080, 8080, 12345, 6}));
}

// Without a varnelMeta object, root keys with the meta names are neither read nor cut.
TEST(ParseTunnelMeta, MetaKeysAreReadOnlyWhenTheMetaMemberExists) {
  std::string config = R"({"panelHost": "p.example", "bypassSubnets": ["10.0.0.0/8"]})";
  const varnel::TunnelMeta meta = ParseTunnelMeta(config);
  EXPECT_EQ(meta.panel_host, "");
  EXPECT_TRUE(meta.bypass_subnets.empty());
  EXPECT_EQ(config, R"({"panelHost": "p.example", "bypassSubnets": ["10.0.0.0/8"]})");
}

// The blocked-apps member is removed with its following comma even when its value is an object
// that yields no names.
TEST(ParseTunnelMeta, BlockedAppsMemberIsCutEvenWhenItsArrayCannotBeRead) {
  std::string config = R"({"__varnel_blocked_apps": {"x": 1}, "a": 1})";
  const varnel::TunnelMeta meta = ParseTunnelMeta(config);
  EXPECT_TRUE(meta.blocked_apps.empty());
  EXPECT_EQ(config, R"({ "a": 1})");
}

// Quoted brackets do not end an array: "[note]" is kept as a subnet, while "a]" and "x]" fail the
// domain and port rules and are dropped. Both members are cut, so only the log block remains.
TEST(ParseTunnelMeta, BracketsInsideNamesDoNotEndTheList) {
  std::string config = R"({"__varnel_blocked_apps":["Game [x64].exe","b].exe","c.exe"],"log": {},)"
                       R"( "varnelMeta": {"bypassSubnets": ["10.0.0.0/8", "[note]"],)"
                       R"( "directDomains": ["a]", "ok.example"], "shareProxyPorts": ["x]", 1080]}})";
  const varnel::TunnelMeta meta = ParseTunnelMeta(config);
  EXPECT_EQ(meta.blocked_apps, (std::vector<std::string>{"Game [x64].exe", "b].exe", "c.exe"}));
  EXPECT_EQ(meta.bypass_subnets, (std::vector<std::string>{"10.0.0.0/8", "[note]"}));
  EXPECT_EQ(meta.direct_domains, (std::vector<std::string>{"ok.example"}));
  EXPECT_EQ(meta.share_proxy_ports, (std::vector<std::int32_t>{1080}));
  EXPECT_EQ(config, R"({"log": {}})");
}

// A domain may be 1 to 253 characters long. Colons, underscores and hyphens are allowed; a slash
// is not.
TEST(DirectDomainRule, LengthAndCharacters) {
  EXPECT_TRUE(varnel::IsAcceptableDirectDomain(std::string(253, 'a')));
  EXPECT_FALSE(varnel::IsAcceptableDirectDomain(std::string(254, 'a')));
  EXPECT_FALSE(varnel::IsAcceptableDirectDomain(""));
  EXPECT_TRUE(varnel::IsAcceptableDirectDomain("full:api_1.example-host.com"));
  EXPECT_FALSE(varnel::IsAcceptableDirectDomain("example.com/path"));
}

}  // namespace
