/*
 * Drives RewriteTunnelConfig and its parts: routing-rule injection, forced DNS, the stats blocks
 * and api inbound, resolver extraction and SOCKS port detection. The fixture points the shared
 * simulated machine's program data at a temporary directory, so the tunnel log written during a
 * rewrite can be read back with Log. It also captures stderr around each rewrite for the console
 * lines. Most tests compare exact text or the order of rule fragments, then check that Xray still
 * loads the result.
 */
#include "engine/tunnel/tunnel_config.h"

#include <gtest/gtest.h>
#include "tests/sim/xray_loader.h"

#include "engine/tunnel/panel_host.h"
#include "tests/sim/log_reader.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace {

using varnel::sim::SystemMachine;

class RewriteTest : public ::testing::Test {
 protected:
  void SetUp() override { SystemMachine().paths.program_data = dir_.path(); }

  // Stderr is captured only around the rewrite call, so stderr_ holds that call's console output
  // alone.
  varnel::TunnelRewriteOutput Rewrite(const std::string& config, varnel::TunnelRewriteInput input = {}) {
    testing::internal::CaptureStderr();
    varnel::TunnelRewriteOutput out = varnel::RewriteTunnelConfig(input, config);
    stderr_ = testing::internal::GetCapturedStderr();
    return out;
  }
  // Returns the tunnel log messages recorded on the shared simulated machine.
  std::vector<std::string> Log() { return varnel::sim::TunnelLogMessages(SystemMachine()); }

  varnel::sim::TempDir dir_;
  std::string stderr_;
};

// The opening lines shared by every injected rule, at the indentation the rewrite emits.
const char kRule[] = "    {\n      \"type\": \"field\",\n";

// With no routing, dns or stats blocks, all of them go right after the root brace in a fixed
// order. Routing comes first, with the api rule, then direct rules for the server address, the
// built-in panel host and the two public resolvers, then the tcp,udp catch-all to proxy. After
// routing come dns, api, policy and stats. The api dokodemo-door inbound on 10086 goes ahead of
// the existing inbound, whose listen "[::1]" becomes 127.0.0.1. No resolver was configured, so the
// log names Quad9 as the OS DNS.
TEST_F(RewriteTest, BareConfigurationGainsEveryBlockInOrder) {
  const std::string config =
      R"({"inbounds": [{"tag": "socks", "port": 10808, "listen": "[::1]", "protocol": "socks"}],)"
      R"( "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}]})";
  const varnel::TunnelRewriteOutput out = Rewrite(config);
  const std::string expected =
      "{\n\"routing\": {\n  \"domainStrategy\": \"IPIfNonMatch\",\n  \"rules\": [\n" + std::string(kRule) +
      "      \"inboundTag\": [\"api\"],\n      \"outboundTag\": \"api\"\n    },\n" + kRule +
      "      \"ip\": [\"203.0.113.5\"],\n      \"outboundTag\": \"direct\"\n    },\n" + kRule +
      "      \"domain\": [\"" + varnel::kBuiltInPanelHost + "\"],\n      \"outboundTag\": \"direct\"\n    },\n" +
      kRule + "      \"ip\": [\"8.8.8.8\", \"1.1.1.1\"],\n      \"outboundTag\": \"direct\"\n    },\n" + kRule +
      "      \"network\": \"tcp,udp\",\n      \"outboundTag\": \"proxy\"\n    }\n  ]\n},"
      "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"},"
      "\n\"api\": { \"tag\": \"api\", \"services\": [\"StatsService\"] },"
      "\n\"policy\": { \"system\": { \"statsOutboundUplink\": true, \"statsOutboundDownlink\": true } },"
      "\n\"stats\": {},"
      "\"inbounds\": [\n    {\n      \"tag\": \"api\",\n      \"port\": 10086,\n      \"listen\": \"127.0.0.1\",\n"
      "      \"protocol\": \"dokodemo-door\",\n      \"settings\": { \"address\": \"127.0.0.1\" }\n    },"
      R"({"tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks"}],)"
      R"( "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5", "port": 443}]}}]})";
  EXPECT_EQ(out.config, expected);
  EXPECT_TRUE(out.configured_dns_servers.empty());
  EXPECT_EQ(Log(), (std::vector<std::string>{"Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=Quad9",
                                             "Xray routing rules injected (api/stats + bypass)"}));
  EXPECT_NE(stderr_.find("VPN Service: Added routing rules - VPN server (203.0.113.5) + app panel -> direct, "
                         "all other -> proxy\n"),
            std::string::npos);
  EXPECT_EQ(varnel::sim::XrayLoadError(out.config), "");
}

// Blocks already present are not added again: there is no second stats block, the existing policy
// stays, and with an api block present no StatsService api is written.
TEST_F(RewriteTest, ExistingBlocksAreKept) {
  const std::string config =
      R"({"stats": {}, "policy": {"levels": {}}, "api": {"tag": "x", "services": []}, "log": {}})";
  const std::string out = Rewrite(config).config;
  EXPECT_EQ(out.find("\"stats\": {},\n"), std::string::npos);
  EXPECT_NE(out.find(R"("policy": {"levels": {}})"), std::string::npos);
  EXPECT_EQ(out.find("StatsService"), std::string::npos);
}

TEST_F(RewriteTest, DnsServersArrayIsReplacedThroughItsMatchingBracket) {
  const std::string config =
      R"({"dns": {"servers": [{"address": "10.0.0.53", "domains": ["geosite:cn", "x]y"]}, "192.168.1.1", "8.8.8.8"],)"
      R"( "queryStrategy": "UseIP"}, "outbounds": []})";
  const varnel::TunnelRewriteOutput out = Rewrite(config);
  EXPECT_NE(out.config.find(R"("dns": {"servers": ["8.8.8.8","1.1.1.1"], "queryStrategy": "UseIP"})"),
            std::string::npos)
      << out.config;
  // The "domains" array of the first resolver does not end the list.
  EXPECT_EQ(out.configured_dns_servers, (std::vector<std::string>{"10.0.0.53", "192.168.1.1"}));
  EXPECT_EQ(Log().front(), "Xray DNS forced to 8.8.8.8/1.1.1.1; OS DNS=10.0.0.53");
}

// A dns key more than 2100 characters ahead of its servers member still has them found, both for
// replacement and for extraction.
TEST_F(RewriteTest, DnsKeyFarFromItsServersStillHasItsServersReplaced) {
  const std::string hosts = "\"hosts\": {\"a\": \"" + std::string(2100, 'x') + "\"}";
  const std::string config = "{\"dns\": {" + hosts + ", \"servers\": [\"1.2.3.4\"]}}";
  const varnel::TunnelRewriteOutput out = Rewrite(config);
  EXPECT_NE(out.config.find("\"dns\": {" + hosts + ", \"servers\": [\"8.8.8.8\",\"1.1.1.1\"]}"),
            std::string::npos);
  EXPECT_EQ(out.configured_dns_servers, (std::vector<std::string>{"1.2.3.4"}));
}

// Injected rules, including the catch-all, go ahead of the existing ones, and the existing
// domainStrategy is kept.
TEST_F(RewriteTest, ExistingRulesFollowTheInjectedOnes) {
  const std::string config =
      R"({"routing": {"domainStrategy": "AsIs", "rules": [{"type": "field", "outboundTag": "block"}]}})";
  const std::string out = Rewrite(config).config;
  const size_t api_rule = out.find("\"inboundTag\": [\"api\"]");
  const size_t catch_all = out.find("\"network\": \"tcp,udp\"");
  const size_t existing = out.find("\"outboundTag\": \"block\"");
  ASSERT_NE(api_rule, std::string::npos);
  EXPECT_LT(api_rule, catch_all);
  EXPECT_LT(catch_all, existing);
  EXPECT_NE(out.find("\"domainStrategy\": \"AsIs\""), std::string::npos);
  EXPECT_EQ(varnel::sim::XrayLoadError(out), "");
}

// Inserting into empty containers must not leave a trailing comma (Xray rejects it).
TEST_F(RewriteTest, EmptyContainersStayLoadable) {
  // Covers an empty root, empty rules and inbounds arrays with and without blanks, and an empty
  // servers array; each must still gain the catch-all rule.
  const char* configs[] = {
      "{}",
      R"({"routing": {"rules": []}, "inbounds": []})",
      R"({"routing": {}, "inbounds": [ ]})",
      R"({"routing": {"domainStrategy": "AsIs"}, "dns": {"servers": []}, "inbounds": [{"protocol": "socks", "port": 1}]})",
  };
  for (const char* config : configs) {
    const std::string out = Rewrite(config).config;
    EXPECT_EQ(varnel::sim::XrayLoadError(out), "") << config << "\n->\n" << out;
    EXPECT_NE(out.find("\"network\": \"tcp,udp\""), std::string::npos) << config;
  }
}

// Any dokodemo-door inbound already present means no api inbound on port 10086 is added.
TEST_F(RewriteTest, DokodemoInboundPreventsTheApiInbound) {
  const std::string out =
      Rewrite(R"({"inbounds": [{"protocol": "dokodemo-door", "port": 9}, {"protocol": "socks", "port": 1}]})").config;
  EXPECT_EQ(out.find("\"port\": 10086"), std::string::npos);
}

// Rules must appear in this order. The server host comes first as a domain, with its port
// stripped, then the panel host as an IP rule since it is an address. Next come the direct
// domains, with empty entries skipped and an address entry written as an IP rule. Then comes one
// process rule per blocked app by file name, and the catch-all last. No rule names an empty
// process, and the log reports 4 process bypass rules.
TEST_F(RewriteTest, PanelHostDirectDomainsAndBlockedApps) {
  varnel::TunnelRewriteInput input;
  input.panel_host = "10.9.8.7";
  input.direct_domains = {"domain:example.com", "", "1.2.3.4"};
  input.blocked_apps = {R"(C:\\Apps\\game.exe)", "tool.exe", "ends/", ""};
  const std::string out =
      Rewrite(R"({"outbounds": [{"protocol": "trojan", "settings": {"servers": [{"address": "vpn.example.net:443"}]}}]})",
              input)
          .config;
  const std::string expected_rules[] = {
      R"("domain": ["vpn.example.net"])", R"("ip": ["10.9.8.7"])", R"("domain": ["domain:example.com"])",
      R"("ip": ["1.2.3.4"])", R"("process": ["game.exe"])", R"("process": ["tool.exe"])",
      R"("network": "tcp,udp")"};
  size_t last = 0;
  for (const std::string& rule : expected_rules) {
    const size_t at = out.find(rule);
    ASSERT_NE(at, std::string::npos) << rule;
    EXPECT_GT(at, last) << rule;
    last = at;
  }
  EXPECT_EQ(out.find("\"process\": [\"\"]"), std::string::npos);
  const auto log = Log();
  EXPECT_NE(std::find(log.begin(), log.end(), "Xray process bypass rules: 4"), log.end());
}

// Injection fails when there is no server address and nothing else to route, when the text has no
// root brace, or when rules is not an array. The first case leaves the text unchanged.
TEST(InjectRoutingRules, NothingToRouteIsAFailure) {
  std::string config = "{}";
  EXPECT_FALSE(varnel::InjectRoutingRules(config, "", {}, {}));
  EXPECT_EQ(config, "{}");
  std::string no_brace = "[]";
  EXPECT_FALSE(varnel::InjectRoutingRules(no_brace, "1.2.3.4", {}, {}));
  std::string rules_without_bracket = R"({"routing": {"rules": 5}})";
  EXPECT_FALSE(varnel::InjectRoutingRules(rules_without_bracket, "1.2.3.4", {}, {}));
}

TEST(ExtractConfiguredDnsServers, Table) {
  const struct {
    std::string config;
    std::vector<std::string> expected;
  } cases[] = {
      {R"({"dns": {"servers": ["10.0.0.1", "8.8.8.8", "10.0.0.1", "1.0.0.1", "10.0.0.2", "x.example"]}})",
       {"10.0.0.1", "10.0.0.2"}},
      {R"({"dns": {"servers": [{"address": "10.0.0.1"}]}})", {"10.0.0.1"}},
      {"{\"dns\": {\"x\": \"" + std::string(800, 'a') + "\", \"servers\": [\"10.0.0.1\"]}}", {"10.0.0.1"}},
      {R"({"dns": {"servers": [{"address": "10.0.0.1", "domains": ["a]"], "expectIPs": ["10.9.9.9"]}, "10.0.0.2"]}})",
       {"10.0.0.1", "10.0.0.2"}},
      {R"({"dns": {"servers": ["https://10.0.0.1/dns-query", "tcp://10.0.0.2:53", "localhost", "10.0.0.3"]}})",
       {"10.0.0.3"}},
      // Other blocks' arrays are not resolvers: the VPN server's own address above all.
      {R"({"outbounds": [{"protocol": "dns"}, {"settings": {"servers": [{"address": "203.0.113.9"}]}}]})", {}},
      {R"({"dns": {"hosts": {}}, "outbounds": [{"settings": {"servers": [{"address": "203.0.113.9"}]}}]})", {}},
      {R"({"inbounds": [{"tag": "dns"}], "dns": {"servers": ["10.0.0.4"]}})", {"10.0.0.4"}},
      {R"({"dns": {"servers": ["10.0.0.5"]}, "dns": {"servers": ["10.0.0.6"]}})", {"10.0.0.6"}},
      {"{\"dns\": {\"servers\": [\n// \"10.0.0.7\",\n\"10.0.0.8\"]}}", {"10.0.0.8"}},
      {R"({"x": {"dns": {"servers": ["10.0.0.9"]}}})", {}},
      {R"({"dns": {"servers": "none"}})", {}},
      {R"({"dns": {}})", {}},
      {"{}", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(varnel::ExtractConfiguredDnsServers(c.config), c.expected) << c.config;
}

// Detection tries tagged SOCKS inbounds first, then socks or mixed protocol inbounds, reading both
// from the parsed inbounds. Text that cannot be read whole falls back to text searches, the last
// of which searches backwards for a port written before the protocol. A port of 0, above 65535 or
// too long to read gives the default 10807, and every case also logs one "detected as" line.
TEST(DetectTunnelSocksPort, PatternsInOrder) {
  const struct {
    std::string config;
    std::uint16_t port;
    const char* line;
  } cases[] = {
      {R"({"inbounds": [{"tag": "http", "port": 1}, {"tag": "socks-in", "port": 2080}]})", 2080,
       "Found tagged SOCKS inbound on port 2080"},
      // A tag after its port: still that inbound's port, not the next one in the text.
      {R"({"inbounds": [{"port": 1, "tag": "socks"}, {"port": 3}]})", 1, "Found tagged SOCKS inbound on port 1"},
      {R"({"inbounds": [{"port": 10800, "protocol": "socks"}], "outbounds": [{"port": 443}]})", 10800,
       "Found SOCKS protocol on port 10800"},
      {R"({"inbounds": [{"protocol": "socks", "settings": {}, "port": 4000}]})", 4000,
       "Found SOCKS protocol on port 4000"},
      // Text the inbound reader cannot follow falls back to the searches.
      {R"({"inbounds": [{"tag": "socks", "port": 4500, "x": )", 4500, "Found tagged SOCKS inbound on port 4500"},
      {R"({"inbounds": [{"protocol": "socks", "port": 4600, "x": )", 4600, "Found SOCKS protocol on port 4600"},
      {R"({"inbounds": [{"port": 5000, "listen": "127.0.0.1", "protocol": "socks", "x": )", 5000,
       "Found SOCKS port (reverse search) 5000"},
      {R"({"inbounds": [{"protocol": "http", "port": 8080}]})", 10807,
       "WARNING - Could not find SOCKS inbound in config, using default port 10807"},
      // Read whole and no SOCKS inbound: a socks outbound's server port is not searched for.
      {R"({"inbounds": [{"protocol": "http", "port": 8080}], "outbounds": [{"protocol": "socks", "port": 1}]})",
       10807, "using default port 10807"},
      {R"({"inbounds": [{"protocol": "mixed", "port": 10808, "tag": "mixed-in"}]})", 10808,
       "Found SOCKS protocol on port 10808"},
      {R"({"inbounds": [{"tag": "socks", "port": 70000}]})", 10807, "using default port 10807"},
      {R"({"inbounds": [{"tag": "socks", "port": 0}]})", 10807, "using default port 10807"},
      {R"({"inbounds": [{"tag": "socks", "port": 99999999999999999999}]})", 10807, "using default port 10807"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(varnel::DetectTunnelSocksPort(c.config), c.port) << c.config;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << err;
    EXPECT_NE(err.find("VPN Service: Xray SOCKS port detected as " + std::to_string(c.port)), std::string::npos);
  }
}

}  // namespace
