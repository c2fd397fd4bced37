// Real client configurations, and variations of them, must come out of both
// rewrites as text Xray still loads.
#include <gtest/gtest.h>

#include <fstream>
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

const char kMeta[] =
    R"("varnelMeta": {"panelHost": "panel.example.org", "bypassSubnets": ["192.168.0.0/16"],)"
    R"( "directDomains": ["domain:example.org", "geosite:private"], "shareProxyPorts": [10808]})";

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string InsertAt(std::string text, size_t pos, const std::string& piece) {
  if (pos == std::string::npos) return std::string();
  return text.insert(pos, piece);
}

// The member `key` replaced by `replacement` (a whole member with its trailing comma,
// or empty to drop it); empty when the configuration has no such member.
std::string ReplaceMember(std::string text, const std::string& key, const std::string& replacement) {
  const size_t pos = text.find("\"" + key + "\"");
  if (pos == std::string::npos) return std::string();
  varnel::RemoveJsonMember(text, pos);
  if (replacement.empty()) return text;
  return InsertAt(text, text.find('{') + 1, replacement);
}

std::vector<std::pair<std::string, std::string>> Variations(const std::string& base) {
  const std::vector<std::optional<std::string>> apps = {std::string("C:\\Games\\game.exe"), std::string("tool.exe")};
  const size_t root = base.find('{');
  const size_t last = base.rfind('}');
  std::vector<std::pair<std::string, std::string>> out = {
      {"as is", base},
      {"meta first", InsertAt(base, root + 1, std::string(kMeta) + ",")},
      {"meta middle", InsertAt(base, base.find("\"outbounds\""), std::string(kMeta) + ",")},
      {"meta last", InsertAt(base, last, std::string(",") + kMeta)},
      {"blocked apps", varnel::plugin::EmbedBlockedAppsMeta(base, &apps)},
      {"no dns", ReplaceMember(base, "dns", "")},
      {"dns with object servers",
       ReplaceMember(base, "dns", "\"dns\": {\"servers\": [{\"address\": \"10.0.0.53\", \"domains\": "
                                  "[\"geosite:private\", \"x]\"]}, \"192.168.1.1\"]},")},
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

class ConfigCorpusTest : public ::testing::Test {
 protected:
  static fs::path CorpusDir() { return VARNEL_XRAY_CORPUS_DIR; }
  void SetUp() override {
    if (!fs::is_directory(CorpusDir())) GTEST_SKIP() << "no corpus at " << CorpusDir();
    varnel::sim::SystemMachine().paths.program_data = dir_.path();
    machine_.local_ports.SetBusy({10085});
    machine_.local_ports.SetNextFree(41234);
  }
  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(CorpusDir())) {
      const std::string ext = entry.path().extension().string();
      if (ext == ".json" || ext == ".jsonc") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
  }
  struct Outputs {
    std::string tunnel, proxy;
    int tunnel_rc, proxy_rc;
  };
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

TEST_F(ConfigCorpusTest, MinimalConfigurationsStayLoadable) {
  for (const char* config : {"{}", "{ \n }", R"({"inbounds": []})", R"({"log": {}})", R"({"routing": {}})"}) {
    const Outputs o = Run(config);
    EXPECT_EQ(XrayLoadError(o.tunnel), "") << config << " ->\n" << o.tunnel;
    EXPECT_EQ(XrayLoadError(o.proxy), "") << config << " ->\n" << o.proxy;
  }
}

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
