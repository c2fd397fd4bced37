// Real client configurations, and variations of them, must come out of both
// rewrites as text Xray still loads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <sstream>

#include "engine/tunnel/tunnel_meta.h"
#include "plugin/core/blocked_apps_meta.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/xray_loader.h"
#include "tools/varnelctl/offline_commands.h"

namespace fs = std::filesystem;
using varnel::sim::XrayLoadError;

namespace {

// Checks the two config rewrites, tunnel mode and proxy, against a directory of real Xray client
// configurations and variations built from each. Every file is read whole, and Xray's own loader
// sorts it into loadable or rejected. Variations turns each base text into named edits that move
// the meta member, blank out blocks, add resolvers or add comments; an edit that cannot apply
// yields empty text and is skipped. Loadable variants go through both commands via the fixture's
// Run, and their outputs must load again. The xray_view functions read ports and resolvers from
// the parsed JSON, so the engine's inspect output can be compared with them. Rejected bases only
// have to pass through without crashing.
const char kMeta[] =
    R"("varnelMeta": {"panelHost": "panel.example.org", "bypassSubnets": ["192.168.0.0/16"],)"
    R"( "directDomains": ["domain:example.org", "geosite:private"], "shareProxyPorts": [10808]})";

// Reads in binary mode so the bytes reach the loader and the rewrites unchanged.
std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Returns empty text when pos is npos, which is how a missing anchor turns a variation into one
// the tests skip; otherwise returns the copy with piece inserted at pos.
std::string InsertAt(std::string text, size_t pos, const std::string& piece) {
  if (pos == std::string::npos) return std::string();
  return text.insert(pos, piece);
}

// The member `key` replaced by `replacement` (a whole member with its trailing comma,
// or empty to drop it); empty when the configuration has no such member.
std::string ReplaceMember(std::string text, const std::string& key, const std::string& replacement) {
  // Finds the first occurrence of the quoted key anywhere in the text, nested or not. The
  // replacement then goes right after the first opening brace, at the root.
  const size_t pos = text.find("\"" + key + "\"");
  if (pos == std::string::npos) return std::string();
  varnel::RemoveJsonMember(text, pos);
  if (replacement.empty()) return text;
  return InsertAt(text, text.find('{') + 1, replacement);
}

// The root member `key` (if any) dropped and `member` (with its trailing comma) put first.
std::string SetRootMember(std::string text, const std::string& key, const std::string& member) {
  // Unlike ReplaceMember, a base without the key still gains the member right after its first
  // brace.
  const size_t pos = text.find("\"" + key + "\"");
  if (pos != std::string::npos) varnel::RemoveJsonMember(text, pos);
  return InsertAt(text, text.find('{') + 1, member);
}

// A "dns" object without resolvers at the top, and a dns outbound first among the
// outbounds: text where the first "servers" after "dns" belongs to another block.
std::string DnsWithoutServersBeforeDnsOutbound(const std::string& base) {
  // Without an outbounds member there is nowhere to put the dns outbound, so the variation is
  // dropped as empty text.
  const size_t outbounds = base.find("\"outbounds\"");
  if (outbounds == std::string::npos) return std::string();
  // The dns outbound goes just after the array's opening bracket, which makes it the first
  // outbound.
  const std::string text = InsertAt(base, base.find('[', outbounds) + 1, R"({"protocol": "dns", "tag": "dns-out"},)");
  return SetRootMember(text, "dns", R"("dns": {"hosts": {"a.example": "10.0.0.1"}, "tag": "dns-in"},)");
}

// Each variation is applied to the untouched base rather than chained, so a failed edit affects
// only its own entry.
std::vector<std::pair<std::string, std::string>> Variations(const std::string& base) {
  // Blocked-app list for EmbedBlockedAppsMeta: one full Windows path and one bare program name.
  const std::vector<std::optional<std::string>> apps = {std::string("C:\\Games\\game.exe"), std::string("tool.exe")};
  const size_t root = base.find('{');
  // The meta member is appended just before this last closing brace, with a leading comma.
  const size_t last = base.rfind('}');
  // The meta member is placed first, before outbounds and last, so the rewrites must cut it
  // wherever it sits. The resolver variants put a ']' inside a string and mix object resolvers
  // with plain ones. The comments variant uses root+14 because the 13-character header line moves
  // the root brace 13 places on, so the note lands just after it.
  std::vector<std::pair<std::string, std::string>> out = {
      {"as is", base},
      {"meta first", InsertAt(base, root + 1, std::string(kMeta) + ",")},
      {"meta middle", InsertAt(base, base.find("\"outbounds\""), std::string(kMeta) + ",")},
      {"meta last", InsertAt(base, last, std::string(",") + kMeta)},
      {"blocked apps", varnel::plugin::EmbedBlockedAppsMeta(base, &apps)},
      {"no dns", ReplaceMember(base, "dns", "")},
      {"dns with object servers",
       SetRootMember(base, "dns", "\"dns\": {\"servers\": [{\"address\": \"10.0.0.53\", \"domains\": "
                                  "[\"geosite:private\", \"x]\"]}, \"192.168.1.1\"]},")},
      {"object resolvers ahead of plain ones",
       SetRootMember(base, "dns", "\"dns\": {\"servers\": [{\"address\": \"10.0.0.53\", \"domains\": [\"x]\"]}, "
                                  "{\"address\": \"10.0.0.54\", \"expectIPs\": [\"10.9.9.9\"]}, \"192.168.1.1\", "
                                  "\"8.8.8.8\", \"10.0.0.53\"]},")},
      {"dns without servers before a dns outbound", DnsWithoutServersBeforeDnsOutbound(base)},
      {"no routing", ReplaceMember(base, "routing", "")},
      {"routing without rules", ReplaceMember(base, "routing", "\"routing\": {\"domainStrategy\": \"AsIs\"},")},
      {"empty rules", ReplaceMember(base, "routing", "\"routing\": {\"rules\": []},")},
      {"empty routing", ReplaceMember(base, "routing", "\"routing\": {},")},
      {"empty inbounds", ReplaceMember(base, "inbounds", "\"inbounds\": [],")},
      {"comments", InsertAt("/* header */\n" + base, root + 14, "\n  // note, with \"quotes\" and a ] bracket\n")},
  };
  if (base.find("\"dns\"") == std::string::npos) {
    out.push_back({"added dns", InsertAt(base, root + 1, "\"dns\": {\"servers\": [\"1.1.1.1\", \"10.1.1.1\"]},")});
  }
  return out;
}

// What Xray itself reads from a configuration, taken from the parsed document.
namespace xray_view {

using Json = nlohmann::json;

// The member, or null when absent (const lookups must not assert).
Json Get(const Json& object, const char* key) {
  return object.is_object() && object.contains(key) ? object[key] : Json();
}

// A port counts only as a non-negative JSON integer or a string of 1 to 18 decimal digits. A range
// such as "1000-2000", a negative or fractional number, or a missing port gives nothing. The
// 18-digit cap keeps stoll within long long.
std::optional<long long> InboundPort(const Json& inbound) {
  if (!inbound.contains("port")) return std::nullopt;
  const Json& port = inbound["port"];
  if (port.is_number_unsigned()) return port.get<long long>();
  if (!port.is_string()) return std::nullopt;
  const std::string digits = port.get<std::string>();
  if (digits.empty() || digits.size() > 18 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  return std::stoll(digits);
}

// Gives an empty string when the member is absent or not a string, so callers can compare without
// type checks.
std::string StringOr(const Json& object, const char* key) {
  return object.contains(key) && object[key].is_string() ? object[key].get<std::string>() : std::string();
}

// A mixed inbound counts as SOCKS, just as a socks one does.
bool IsSocks(const Json& inbound) {
  const std::string protocol = StringOr(inbound, "protocol");
  return protocol == "socks" || protocol == "mixed";
}

// The first inbound with a port that satisfies each rule in turn.
std::optional<long long> PickPort(const Json& config, const std::vector<std::function<bool(const Json&)>>& rules) {
  // A missing or non-array inbounds member gives no port. Rules form the outer loop, so an earlier
  // rule matching any inbound beats a later rule. Inbounds without a readable port are passed
  // over.
  if (!config.contains("inbounds") || !config["inbounds"].is_array()) return std::nullopt;
  for (const auto& rule : rules) {
    for (const Json& inbound : config["inbounds"]) {
      if (!inbound.is_object() || !rule(inbound)) continue;
      if (const std::optional<long long> port = InboundPort(inbound)) return port;
    }
  }
  return std::nullopt;
}

// Tries an inbound tagged in_proxy, socks-in or socks first, then any socks or mixed inbound. A
// picked port outside 1..65535, or none at all, gives 10807. The tagged inbound is taken even when
// its port is out of range, so {"tag": "socks", "port": 70000} yields 10807 instead of falling
// through to the protocol rule.
long long TunnelSocksPort(const Json& config) {
  const std::optional<long long> port = PickPort(
      config, {[](const Json& in) {
                 const std::string tag = StringOr(in, "tag");
                 return tag == "in_proxy" || tag == "socks-in" || tag == "socks";
               },
               IsSocks});
  return port && *port >= 1 && *port <= 65535 ? *port : 10807;
}

// Tries the in_proxy tag, then a socks or mixed inbound, then any inbound. A port up to 2147483647
// keeps only its low 16 bits, so 70000 reads as 4464 and 65536 as 0; anything larger, or no port,
// gives 10807.
long long ProxySocksPort(const Json& config) {
  const std::optional<long long> port = PickPort(
      config, {[](const Json& in) { return StringOr(in, "tag") == "in_proxy"; }, IsSocks, [](const Json&) { return true; }});
  return port && *port <= 2147483647LL ? (*port & 0xFFFF) : 10807;
}

bool IsDottedQuad(const std::string& s) {
  int parts = 0;
  size_t i = 0;
  while (i <= s.size()) {
    size_t digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])) && digits < 4) ++i, ++digits;
    if (digits == 0 || digits > 3) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.') return false;
    ++i;
  }
  return false;
}

std::vector<std::string> DnsServers(const Json& config) {
  std::vector<std::string> out;
  if (!config.contains("dns") || !config["dns"].is_object()) return out;
  const Json& dns = config["dns"];
  if (!dns.contains("servers") || !dns["servers"].is_array()) return out;
  for (const Json& entry : dns["servers"]) {
    const std::string address = entry.is_string() ? entry.get<std::string>()
                                : entry.is_object() ? StringOr(entry, "address")
                                                    : std::string();
    if (!IsDottedQuad(address)) continue;
    if (address == "8.8.8.8" || address == "1.1.1.1" || address == "8.8.4.4" || address == "1.0.0.1") continue;
    if (std::find(out.begin(), out.end(), address) == out.end()) out.push_back(address);
  }
  return out;
}

}  // namespace xray_view

// Points the shared simulated machine's program data at a fresh temporary directory. Its own
// simulated machine gets a port table with 10085 busy and 41234 as the next free port.
class ConfigCorpusTest : public ::testing::Test {
 protected:
  static fs::path CorpusDir() { return VARNEL_XRAY_CORPUS_DIR; }
  void SetUp() override {
    // Xray's own sample configurations lie beside the checkout, not in it: a clone
    // elsewhere has none, and these cases are then skipped (the summary counts them). A
    // corpus that is there but thinned out is a failure.
    if (!fs::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus of Xray configurations at " << CorpusDir();
    // Requires at least 20 files, so a partial corpus fails here instead of passing with fewer
    // cases.
    ASSERT_GE(Files().size(), 20u) << "the corpus at " << CorpusDir() << " is incomplete";
    varnel::sim::SystemMachine().paths.program_data = dir_.path();
    machine_.local_ports.SetBusy({10085});
    // 41234 is the port handed out next, which is where the busy-port test expects a moved inbound
    // to land.
    machine_.local_ports.SetNextFree(41234);
  }
  // Takes only .json and .jsonc files, sorted so cases run and report in the same order
  // everywhere.
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(CorpusDir())) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".json" || ext == ".jsonc") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  // The return codes are set only by Run.
  struct Outputs {
    std::string tunnel, proxy;
    int tunnel_rc, proxy_rc;
  };
  // Runs both commands on the same text; only the proxy command takes the fixture's simulated
  // ports. Error streams are discarded, and callers check the return codes.
  Outputs Run(const std::string& config) {
    Outputs o;
    std::ostringstream out, err;
    o.tunnel_rc = varnel::ctl::TunnelConfigCommand(config, out, err);
    o.tunnel = out.str();
    std::ostringstream pout, perr;
    o.proxy_rc = varnel::ctl::ProxyConfigCommand(config, machine_.local_ports, pout, perr);
    o.proxy = pout.str();
    return o;
  }

  varnel::sim::TempDir dir_;
  varnel::sim::SimMachine machine_;
};

// Variants Xray itself rejects are not counted. The rest must keep both return codes at 0, load
// again after both rewrites, lose both meta members in tunnel mode and gain the tcp,udp catch-all
// rule. The floors of 20 loadable files and 200 variants catch a corpus or variation list that has
// shrunk.
TEST_F(ConfigCorpusTest, LoadableConfigurationsStayLoadable) {
  int loadable = 0, variants = 0;
  for (const fs::path& file : Files()) {
    const std::string base = ReadFile(file);
    if (!XrayLoadError(base).empty()) continue;
    ++loadable;
    for (const auto& [name, text] : Variations(base)) {
      if (text.empty() || !XrayLoadError(text).empty()) continue;
      ++variants;
      const Outputs o = Run(text);
      const std::string where = file.filename().string() + " (" + name + ")";
      EXPECT_EQ(o.tunnel_rc, 0) << where;
      EXPECT_EQ(o.proxy_rc, 0) << where;
      EXPECT_EQ(XrayLoadError(o.tunnel), "") << "tunnel-config of " << where;
      EXPECT_EQ(XrayLoadError(o.proxy), "") << "proxy-config of " << where;
      EXPECT_EQ(o.tunnel.find("varnelMeta"), std::string::npos) << where;
      EXPECT_EQ(o.tunnel.find("__varnel_blocked_apps"), std::string::npos) << where;
      EXPECT_NE(o.tunnel.find("\"network\": \"tcp,udp\""), std::string::npos) << where;
    }
  }
  EXPECT_GE(loadable, 20);
  EXPECT_GE(variants, 200);
}

// The engines read the SOCKS inbound and the resolvers where Xray finds them, and the
// tunnel-mode text keeps the outbounds and forces the one "dns" block.
TEST_F(ConfigCorpusTest, EnginesReadWhatXrayReads) {
  using xray_view::Json;
  int checked = 0, with_socks_inbound = 0;
  for (const fs::path& file : Files()) {
    const std::string base = ReadFile(file);
    if (!XrayLoadError(base).empty()) continue;
    for (const auto& [name, text] : Variations(base)) {
      std::string error;
      // Here variants are filtered by parsing, not by Xray's loader.
      const Json input = varnel::sim::ParseXrayConfig(text, &error);
      if (text.empty() || !error.empty()) continue;
      ++checked;
      const std::string where = file.filename().string() + " (" + name + ")";

      std::ostringstream out, err;
      // Inspect must report the ports and resolvers that xray_view derives from the same parsed
      // input, and the plugin's port must equal the tunnel port.
      ASSERT_EQ(varnel::ctl::InspectCommand(text, out, err), 0) << where;
      const Json seen = Json::parse(out.str());
      const long long tunnel = xray_view::TunnelSocksPort(input);
      EXPECT_EQ(seen["tunnelSocksPort"], tunnel) << where;
      EXPECT_EQ(seen["pluginSocksPort"], tunnel) << where;
      EXPECT_EQ(seen["proxySocksPort"], xray_view::ProxySocksPort(input)) << where;
      // The plugin probes through the port the service hands tun2socks.
      EXPECT_EQ(seen["proxySocksPort"], seen["tunnelSocksPort"]) << where;
      EXPECT_EQ(seen["dnsServers"], Json(xray_view::DnsServers(input))) << where;
      // Only the untouched base counts, and only when a tunnel port other than the default was
      // found.
      if (name == "as is" && tunnel != 10807) ++with_socks_inbound;

      const Outputs o = Run(text);
      const Json tunnel_config = varnel::sim::ParseXrayConfig(o.tunnel, &error);
      ASSERT_EQ(error, "") << "tunnel-config of " << where << ":\n" << o.tunnel;
      // Tunnel mode must leave outbounds exactly as parsed, and dns.servers must end up as the two
      // public resolvers in this order.
      EXPECT_EQ(xray_view::Get(tunnel_config, "outbounds"), xray_view::Get(input, "outbounds")) << where;
      EXPECT_EQ(xray_view::Get(xray_view::Get(tunnel_config, "dns"), "servers"), Json::array({"8.8.8.8", "1.1.1.1"}))
          << where;
    }
  }
  // 300 is the floor of parsed variants across all loadable files.
  EXPECT_GE(checked, 300);
  EXPECT_GE(with_socks_inbound, 24);  // every loadable file with a SOCKS or mixed inbound
}

// A local program on the server's port number must not move the remote server.
TEST_F(ConfigCorpusTest, BusyPortsMoveTheInboundAndKeepTheServer) {
  const std::string config = ReadFile(CorpusDir() / "Trojan-TCP-TLS_minimal__config_client.jsonc");
  // Marks 10800 and 443 busy along with 10085. The inbound must move to 41234, the next free port,
  // while the first server still reads port 443.
  machine_.local_ports.SetBusy({10800, 443, 10085});
  std::ostringstream out, err;
  ASSERT_EQ(varnel::ctl::ProxyConfigCommand(config, machine_.local_ports, out, err), 0) << err.str();
  std::string error;
  const xray_view::Json parsed = varnel::sim::ParseXrayConfig(out.str(), &error);
  ASSERT_EQ(error, "") << out.str();
  ASSERT_TRUE(parsed.is_object());
  EXPECT_EQ(parsed.at("inbounds").at(0).at("port"), 41234);
  EXPECT_EQ(parsed.at("outbounds").at(0).at("settings").at("servers").at(0).at("port"), 443);
}

TEST_F(ConfigCorpusTest, MinimalConfigurationsStayLoadable) {
  // An empty root, a blank root, bare inbounds, a log-only root and empty routing must each give
  // loadable text from both rewrites.
  for (const char* config : {"{}", "{ \n }", R"({"inbounds": []})", R"({"log": {}})", R"({"routing": {}})"}) {
    const Outputs o = Run(config);
    EXPECT_EQ(XrayLoadError(o.tunnel), "") << config << " ->\n" << o.tunnel;
    EXPECT_EQ(XrayLoadError(o.proxy), "") << config << " ->\n" << o.proxy;
  }
}

// Only a crash fails here, since outputs and return codes of rejected files are ignored. Exactly 3
// corpus files must be rejected, so a change in the loader or the corpus shows up.
TEST_F(ConfigCorpusTest, ConfigurationsXrayRejectsDoNotCrashAnything) {
  int rejected = 0;
  for (const fs::path& file : Files()) {
    const std::string base = ReadFile(file);
    if (XrayLoadError(base).empty()) continue;
    ++rejected;
    for (const auto& [name, text] : Variations(base)) {
      if (!text.empty()) Run(text);
    }
  }
  EXPECT_EQ(rejected, 3);
}

}  // namespace
