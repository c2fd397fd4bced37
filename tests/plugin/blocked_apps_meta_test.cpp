/*
 * Checks three text helpers. BasenameExe keeps what follows the last slash or backslash.
 * EmbedBlockedAppsMeta inserts a "__varnel_blocked_apps" array of basenames right after the first
 * opening brace. ExtractSocksPort finds the local socks inbound's port, falling back to 10807.
 * Tables pin each edge, a seeded comparison checks ExtractSocksPort against a std::regex reference
 * on generated text, and large inputs bound its cost.
 */
#include "plugin/core/blocked_apps_meta.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fragment_text.h"
#include "tests/support/reference_regex.h"

namespace varnel::plugin {
namespace {

using Apps = std::vector<std::optional<std::string>>;

// Either separator counts, a trailing separator gives an empty name, and "C:app.exe" has no
// separator, so it is kept whole.
TEST(BasenameExe, Cases) {
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\Program Files\\Google\\Chrome\\chrome.exe", "chrome.exe"},
      {"/usr/bin/tool", "tool"},
      {"C:/mixed\\sep/app.exe", "app.exe"},
      {"C:\\dir\\/last.exe", "last.exe"},
      {"tool.exe", "tool.exe"},
      {"C:\\dir\\", ""},
      {"dir/", ""},
      {"\\", ""},
      {"", ""},
      {"C:app.exe", "C:app.exe"},
  };
  for (const auto& c : cases) EXPECT_EQ(BasenameExe(c.path), c.name) << c.path;
}

TEST(EmbedBlockedAppsMeta, Cases) {
  const std::string config = R"({"log": {}})";
  // The array goes right after the first '{', even one inside a string, with a comma only when
  // more members follow. Null entries, empty strings and names ending in a separator are skipped.
  // Other basenames keep their order, duplicates, case and extension. Quotes are escaped, while
  // control and non-ASCII bytes are copied as they are. With no brace, no list or no usable name,
  // the configuration comes back unchanged.
  const struct {
    const char* name;
    std::string config;
    std::optional<Apps> apps;  // nullopt: no list at all
    std::string expected;
  } cases[] = {
      {"mixed list keeps valid names in order",
       config,
       Apps{"C:\\Program Files\\Google\\Chrome\\chrome.exe", "tool.exe", "", std::nullopt, "C:\\games\\"},
       R"({"__varnel_blocked_apps":["chrome.exe","tool.exe"],"log": {}})"},
      {"duplicates and letter case kept", config, Apps{"A.EXE", "a.exe", "dir/A.EXE", "notes.txt"},
       R"({"__varnel_blocked_apps":["A.EXE","a.exe","A.EXE","notes.txt"],"log": {}})"},
      {"quote escaped", config, Apps{"C:\\x\\say \"hi\".exe"},
       R"({"__varnel_blocked_apps":["say \"hi\".exe"],"log": {}})"},
      {"control and non-ASCII bytes copied", config, Apps{"tab\there\n\xC3\xA9.exe"},
       "{\"__varnel_blocked_apps\":[\"tab\there\n\xC3\xA9.exe\"],\"log\": {}}"},
      {"blanks before the brace stay in front", "  \n {\"a\": 1}", Apps{"x.exe"},
       "  \n {\"__varnel_blocked_apps\":[\"x.exe\"],\"a\": 1}"},
      {"first brace even inside a string", R"("{" {})", Apps{"x.exe"},
       R"("{"__varnel_blocked_apps":["x.exe"]," {})"},
      {"empty object stays loadable", "{}", Apps{"x.exe"}, R"({"__varnel_blocked_apps":["x.exe"]})"},
      {"blank object stays loadable", "{ \n}", Apps{"a,b.exe"}, "{\"__varnel_blocked_apps\":[\"a,b.exe\"] \n}"},
      {"no brace", "[1]", Apps{"x.exe"}, "[1]"},
      {"empty configuration", "", Apps{"x.exe"}, ""},
      {"only empty strings and non-strings", config, Apps{"", std::nullopt, "", "dir\\"}, config},
      {"empty list", config, Apps{}, config},
      {"no list", config, std::nullopt, config},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EmbedBlockedAppsMeta(c.config, c.apps ? &*c.apps : nullptr), c.expected) << c.name;
  }
}

TEST(EmbedBlockedAppsMeta, NamesSurviveAJsonReader) {
  // "/x/back\\" ends in a separator and is dropped. The quoted names must parse back exactly, and
  // "log" must stay reachable after the insertion.
  const Apps apps = {"C:\\a\\q\"uote.exe", "/x/back\\", "plain.exe", "C:\\y\\end\"\".exe"};
  const nlohmann::json parsed = nlohmann::json::parse(EmbedBlockedAppsMeta(R"({"log": {"a": 1}})", &apps));
  EXPECT_EQ(parsed["__varnel_blocked_apps"], nlohmann::json({"q\"uote.exe", "plain.exe", "end\"\".exe"}));
  EXPECT_EQ(parsed["log"]["a"], 1);
}

TEST(ExtractSocksPort, Cases) {
  const std::string filler500(500, ' ');
  // A tag of exactly socks-in, socks or in_proxy wins over any socks protocol. Its port is taken
  // from the same inbound, before or after the tag. A socks protocol takes a port at most 500
  // bytes after it, and the mixed protocol counts as well. A quoted port and leading zeros are
  // accepted. A port of 0, a port above 65535 or an overlong port gives 10807, and a bad tagged
  // port does not fall back to the protocol search.
  const struct {
    const char* name;
    std::string config;
    std::uint16_t port;
  } cases[] = {
      {"socks-in tag", R"({"inbounds": [{"tag": "socks-in", "port": 1081}]})", 1081},
      {"socks tag", R"({"inbounds": [{"tag":"socks","listen":"127.0.0.1","port":1082}]})", 1082},
      {"in_proxy tag", R"({"inbounds": [{"tag" : "in_proxy", "port" : 1083}]})", 1083},
      {"first tagged inbound wins over an earlier socks protocol",
       R"({"inbounds": [{"protocol": "socks", "port": 1}, {"tag": "socks-in", "port": 1084}]})", 1084},
      {"port before the tag: that inbound's own port",
       R"({"inbounds": [{"port": 1, "tag": "socks-in"}], "outbounds": [{"port": 443}]})", 1},
      {"port before the protocol, the server's port after it",
       R"({"inbounds": [{"port": 10800, "protocol": "socks"}], "outbounds": [{"port": 443}]})", 10800},
      {"tag and protocol of other inbounds do not mix",
       R"({"inbounds": [{"port": 8080, "protocol": "http"}, {"tag": "socks", "port": 1091}]})", 1091},
      {"port before the tag, nothing after: socks protocol",
       R"({"inbounds": [{"protocol": "socks", "port": 1085, "tag": "socks-in"}]})", 1085},
      {"other tags ignored", R"({"inbounds": [{"tag": "socks-out", "port": 1}, {"tag": "SOCKS", "port": 2}]})",
       10807},
      {"socks protocol", R"({"inbounds": [{"protocol": "socks", "port": 1086}]})", 1086},
      {"port 500 bytes after the protocol", "\"protocol\": \"socks\"" + filler500 + "\"port\": 1087", 1087},
      {"port 501 bytes after the protocol", "\"protocol\": \"socks\" " + filler500 + "\"port\": 1087", 10807},
      {"a later socks protocol within reach",
       "\"protocol\": \"socks\"" + filler500 + " \"protocol\":\"socks\", \"port\": 1088", 1088},
      {"nothing", R"({"inbounds": [{"protocol": "http", "port": 8080}]})", 10807},
      {"empty", "", 10807},
      {"zero", R"({"inbounds": [{"tag": "socks", "port": 0}]})", 10807},
      {"lowest", R"({"inbounds": [{"tag": "socks", "port": 1}]})", 1},
      {"highest", R"({"inbounds": [{"tag": "socks", "port": 65535}]})", 65535},
      {"above 65535", R"({"inbounds": [{"tag": "socks", "port": 65536}]})", 10807},
      {"too long for 32 bits", R"({"inbounds": [{"tag": "socks", "port": 2147483648}]})", 10807},
      {"far too long", R"({"tag": "socks", "port": 123456789012345678901234567890})", 10807},
      {"bad tagged port does not fall back",
       R"({"inbounds": [{"tag": "socks", "port": 0}, {"protocol": "socks", "port": 1089}]})", 10807},
      {"no socks inbound: no search of other blocks",
       R"({"inbounds": [{"protocol": "http", "port": 8080}], "outbounds": [{"protocol": "socks", "port": 1}]})",
       10807},
      {"mixed is Xray's socks inbound", R"({"inbounds": [{"port": 10853, "protocol": "dokodemo-door"},)"
                                         R"( {"tag": "mixed-in", "protocol": "mixed", "port": "10808"}]})",
       10808},
      {"leading zeros", R"({"inbounds": [{"tag": "socks", "port": 0001090}]})", 1090},
  };
  for (const auto& c : cases) EXPECT_EQ(ExtractSocksPort(c.config), c.port) << c.name;
}

// The same search with std::regex and 64-bit conversion, on small inputs only.
std::uint16_t ReferenceSocksPort(const std::string& text) {
  // The lazy [\s\S]*? takes the first port after the earliest tag match. The {0,500}? bound allows
  // at most 500 bytes between the socks value and its port key.
  static const std::regex tagged(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re");
  static const std::regex near_socks(R"("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))");
  std::smatch m;
  if (!std::regex_search(text, m, tagged) && !std::regex_search(text, m, near_socks)) return 10807;
  std::string digits = m[1].str();
  // Leading zeros are stripped but one digit is always kept: "0001090" becomes "1090", and "000"
  // becomes "0".
  digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
  // More than five significant digits already exceed 65535, so std::stol never gets a value that
  // might not fit. 65536 still passes here and is refused below.
  if (digits.size() > 5) return 10807;
  const long value = std::stol(digits);
  return value < 1 || value > 65535 ? 10807 : static_cast<std::uint16_t>(value);
}

// Fragments never form a root "inbounds" array, so this covers the fallback searches.
TEST(ExtractSocksPort, AgreesWithStdRegexOnGeneratedConfigs) {
  // The fillers test the 500-byte reach. Two 260-byte runs put 520 bytes between a protocol and a
  // port, while four 120-byte runs put only 480. Unterminated and over-large ports test the
  // rejections.
  const std::vector<std::string> pieces = {
      "\"tag\": \"socks-in\"", "\"tag\":\"socks\"", "\"tag\" : \"in_proxy\"", "\"tag\": \"direct\"",
      "\"protocol\" : \"socks\"", "\"protocol\":\"http\"", "\"port\": 1080", "\"port\":65536", "\"port\": 0",
      "\"port\": 4294967296", "\"port\":", ", ", "{", "}", "\n", std::string(120, ' '), std::string(260, 'x'),
  };
  // Seed 777 makes every run check the same 2000 texts, and a mismatch prints its text.
  test::FragmentText generator(777);
  for (int round = 0; round < 2000; ++round) {
    const std::string text = generator.Make(pieces, 12);
    ASSERT_EQ(ExtractSocksPort(text), ReferenceSocksPort(text)) << text;
  }
}

TEST(ExtractSocksPort, LargeInputs) {
  // 16 MiB lie between the tag and its port: the tagged search has no distance limit.
  std::string far = "{\"tag\": \"socks-in\"" + std::string(16u << 20, ' ') + "\"port\": 2080}";
  EXPECT_EQ(ExtractSocksPort(far), 2080);
  // Each socks protocol keeps a bounded-repeat thread alive for 500 bytes: the
  // matcher's slowest input, so kept small for the sanitizer builds.
  std::string many;
  while (many.size() < (128u << 10)) many += "\"protocol\": \"socks\", ";
  // The piece is 21 bytes, so about 6,200 socks protocols appear with no port after any of them,
  // and the result is the default.
  EXPECT_EQ(ExtractSocksPort(many), 10807);
}

}  // namespace
}  // namespace varnel::plugin
