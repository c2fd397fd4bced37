/*
 * Tests the text helpers that read an Xray configuration without a full JSON parse: a
 * bracket-balance check, an int32 parser that behaves like stoi, and two searches for local
 * inbound ports. Table tests pin each rule. SocksPortFromConfig is also compared with a std::regex
 * reference on random mixes of fragments, and it is run on inputs of several megabytes. The SOCKS
 * port search returns 10807 when nothing usable is found.
 */
#include "engine/proxy/proxy_config_text.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fragment_text.h"
#include "tests/support/reference_regex.h"

namespace varnel {
namespace {

// Braces and brackets are counted as separate depths. Strings are skipped, with backslash escapes
// honoured even outside strings. The result is false as soon as either depth goes negative, or if
// either depth is nonzero at the end, so text without brackets counts as balanced.
TEST(IsBalancedJson, Cases) {
  const struct {
    const char* text;
    bool balanced;
  } cases[] = {
      {"", true},
      {"{}", true},
      {"{\"a\": [1, {\"b\": []}]}", true},
      {"{", false},
      {"}", false},
      {"}{", false},
      {"][", false},
      {"{\"a\": \"unterminated}", false},
      {"\"", false},
      {"{\"a\": \"}{][\"}", true},          // brackets inside strings do not count
      {"{\"a\": \"x\\\"}\"}", true},        // escaped quote keeps the string open
      {"{\"a\": \"x\\\\\"}", true},         // escaped backslash does not
      {"\\\"{}", true},                     // a backslash outside strings escapes too
      {"\\{", true},
      {"{]", false},
      {"[{]}", true},                       // the two depths are independent
      {"{}}{", false},                      // fails at the first negative depth
      {"not json at all", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBalancedJson(c.text), c.balanced) << c.text;
}

TEST(IsBalancedJson, AcceptsValidDocumentsAndSurvivesDeepNesting) {
  const nlohmann::json doc = {
      {"log", {{"loglevel", "warning"}}},
      {"inbounds", {{{"tag", "in_proxy"}, {"port", 1080}, {"note", "{[\"\\"}}}},
  };
  EXPECT_TRUE(IsBalancedJson(doc.dump()));
  EXPECT_TRUE(IsBalancedJson(doc.dump(2)));

  // Eight mebibytes of nesting each way, deep enough that a checker recursing once per level would
  // exhaust a typical stack.
  const size_t depth = 8u << 20;
  EXPECT_TRUE(IsBalancedJson(std::string(depth, '[') + std::string(depth, ']')));
  EXPECT_FALSE(IsBalancedJson(std::string(depth, '{')));
}

// Leading whitespace and one sign are accepted, trailing text is ignored, and any value outside
// int32 gives nullopt however many zeros pad it.
TEST(ParseLeadingInt32, BehavesLikeStoiWithoutThrowing) {
  const struct {
    const char* text;
    std::optional<std::int32_t> value;
  } cases[] = {
      {"0", 0},
      {"1080", 1080},
      {"0001080", 1080},
      {" \t\n\v\f\r42", 42},
      {"+7", 7},
      {"-15", -15},
      {"42abc", 42},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"000000000000000000002147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483649", std::nullopt},
      {"99999999999999999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"+", std::nullopt},
      {"- 5", std::nullopt},
      {"x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLeadingInt32(c.text), c.value) << c.text;
}

TEST(LocalHttpPortFromConfig, AnHttpInboundProgramsHereReach) {
  const struct {
    const char* name;
    std::string config;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"on loopback", R"({"inbounds": [{"protocol": "socks", "port": 10808},
                         {"protocol": "http", "listen": "127.0.0.1", "port": 10809}]})", 10809},
      {"no listen: every address", R"({"inbounds": [{"protocol": "http", "port": "10810"}]})", 10810},
      {"any address", R"({"inbounds": [{"port": 10811, "listen": "0.0.0.0", "protocol": "http"}]})", 10811},
      {"the first of two", R"({"inbounds": [{"protocol": "http", "port": 1}, {"protocol": "http", "port": 2}]})", 1},
      {"only on the LAN address", R"({"inbounds": [{"protocol": "http", "listen": "192.168.1.23", "port": 80}]})",
       std::nullopt},
      {"on a Unix socket", R"({"inbounds": [{"protocol": "http", "listen": "/run/x.sock"}]})", std::nullopt},
      {"socks and mixed only", R"({"inbounds": [{"protocol": "socks", "port": 1}, {"protocol": "mixed", "port": 2}]})",
       std::nullopt},
      {"an outbound of protocol http", R"({"outbounds": [{"protocol": "http", "port": 3128}]})", std::nullopt},
      {"port 0", R"({"inbounds": [{"protocol": "http", "port": 0}]})", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(varnel::LocalHttpPortFromConfig(c.config), c.port);
  }
}

// The search order is the in_proxy tag first, then a socks or mixed protocol, then the first
// inbound port. A value above int32 gives 10807 rather than trying the next rule. Smaller values
// keep their low 16 bits: 66616 - 65536 = 1080, and 2147483647 & 0xFFFF = 65535.
TEST(SocksPortFromConfig, Cases) {
  const struct {
    const char* name;
    std::string config;
    std::uint16_t port;
  } cases[] = {
      {"tagged inbound wins over an earlier socks one",
       R"({"inbounds": [{"protocol": "socks", "port": 1111}, {"tag": "in_proxy", "protocol": "socks", "port": 2222}]})",
       2222},
      {"socks protocol", R"({"inbounds": [{"protocol": "socks", "listen": "127.0.0.1", "port": 3333}]})", 3333},
      {"first inbound port", R"({"inbounds": [{"protocol": "http", "port": 4444}]})", 4444},
      {"port before the tag: that inbound's own port",
       R"({"inbounds": [{"port": 1, "tag": "in_proxy"}, {"port": 5555}]})", 1},
      {"port before the protocol, an HTTP inbound after it",
       R"({"inbounds": [{"port": 10800, "protocol": "socks"}, {"port": 10801, "protocol": "http"}]})", 10800},
      {"the outbound server's port is not the inbound's",
       R"({"inbounds": [{"port": 10800, "listen": "127.0.0.1", "protocol": "socks"}],)"
       R"( "outbounds": [{"settings": {"servers": [{"address": "a.example", "port": 443}]}}]})",
       10800},
      {"commented-out inbound ignored",
       "{\"inbounds\": [\n/* {\"tag\": \"in_proxy\", \"port\": 1} */\n{\"protocol\": \"socks\", \"port\": 2}]}", 2},
      {"truncated inbound: the searches take over", R"({"inbounds": [{"tag": "in_proxy", "port": 2222, "x": )",
       2222},
      {"port before the tag and nothing after falls back",
       R"({"inbounds": [{"port": 6666, "tag": "in_proxy", "protocol": "socks"}]})", 6666},
      {"no inbound port", R"({"outbounds": [{"protocol": "freedom", "port": 7777}]})", 10807},
      {"empty", "", 10807},
      {"low 16 bits kept", R"({"inbounds": [{"port": 66616}]})", 1080},
      {"65536 wraps to 0", R"({"inbounds": [{"port": 65536}]})", 0},
      {"largest 32-bit number", R"({"inbounds": [{"port": 2147483647}]})", 65535},
      {"too big for 32 bits", R"({"inbounds": [{"port": 2147483648}]})", 10807},
      {"far too big", R"({"tag": "in_proxy", "port": 99999999999999999999999})", 10807},
      {"tagged port too big does not fall back",
       R"({"tag": "in_proxy", "port": 4294967296, "protocol": "socks", "port": 1})", 10807},
      {"port written as a string of digits", R"({"inbounds": [{"port": "1080"}]})", 1080},
      {"port range is not one port", R"({"inbounds": [{"port": "1080-1090"}]})", 10807},
      {"mixed is Xray's socks inbound",
       R"({"inbounds": [{"tag": "dns-in", "port": 10853}, {"protocol": "mixed", "port": 10808}]})", 10808},
      {"white space around the colon", "{\"inbounds\":[{\"port\"\n :\t 8080}]}", 8080},
      {"tag compared case-sensitively", R"({"inbounds": [{"port": 1}, {"tag": "IN_PROXY", "port": 2}]})", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(SocksPortFromConfig(c.config), c.port) << c.name;
}

// The same search with std::regex and 64-bit conversion, on small inputs only.
std::uint16_t ReferenceSocksPort(const std::string& text) {
  // Tried in order, and the first pattern that matches decides. Each pattern is lazy, so only the
  // nearest port after the tag, the socks protocol or "inbounds" counts.
  static const std::regex patterns[] = {
      std::regex(R"("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))"),
      std::regex(R"("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))"),
      std::regex(R"("inbounds"[\s\S]*?"port"\s*:\s*(\d+))"),
  };
  for (const std::regex& pattern : patterns) {
    std::smatch m;
    if (!std::regex_search(text, m, pattern)) continue;
    std::string digits = m[1].str();
    // Leading zeros are stripped, but one digit is always kept, so "000" becomes "0". This lets
    // the length test below reject only truly long numbers before stoll could overflow.
    digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
    // Eleven or more digits, or a value above 2147483647, give 10807; for example, 4294967296 has
    // ten digits but exceeds the limit.
    if (digits.size() > 10 || std::stoll(digits) > 2147483647LL) return 10807;
    // Masking keeps the low 16 bits, so 65537 becomes 1.
    return static_cast<std::uint16_t>(std::stoll(digits) & 0xFFFF);
  }
  return 10807;
}

// Fragments never form a root "inbounds" array, so this covers the fallback searches.
TEST(SocksPortFromConfig, AgreesWithStdRegexOnGeneratedConfigs) {
  // The pieces mix tags, protocols, and ports that are valid, wrapping, zero, oversized, empty or
  // quoted, so random texts reach every fallback rule.
  const std::vector<std::string> pieces = {
      "\"tag\": \"in_proxy\"", "\"tag\":\"socks\"", "\"protocol\" : \"socks\"", "\"protocol\":\"http\"",
      "\"inbounds\"", "\"port\": 1080", "\"port\":65537", "\"port\": 0", "\"port\": 4294967296",
      "\"port\":", "\"port\": \"9\"", ", ", "{", "}", "\n", "  ", "127.0.0.1:8080",
  };
  test::FragmentText generator(12345);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = generator.Make(pieces, 12);
    // The generated text is printed on a mismatch so that the failing input can be replayed.
    ASSERT_EQ(SocksPortFromConfig(text), ReferenceSocksPort(text)) << text;
  }
}

TEST(SocksPortFromConfig, LargeInputs) {
  std::string repeated = "{\"inbounds\": [";
  while (repeated.size() < (1u << 20)) repeated += "\"port\": 1,";
  // About one mebibyte of repeated ports; the answer is the first one, 1.
  EXPECT_EQ(SocksPortFromConfig(repeated), 1);

  // Sixteen mebibytes of spaces with no port fall through every search to 10807.
  const std::string no_match = "{\"inbounds\": [" + std::string(16u << 20, ' ') + "]}";
  EXPECT_EQ(SocksPortFromConfig(no_match), 10807);

  // The tag and its port are eight mebibytes apart, so the search must scan across the whole gap
  // to find 2080.
  std::string far = "{\"tag\": \"in_proxy\"" + std::string(8u << 20, '\n') + "\"port\": 2080}";
  EXPECT_EQ(SocksPortFromConfig(far), 2080);
}

}  // namespace
}  // namespace varnel
