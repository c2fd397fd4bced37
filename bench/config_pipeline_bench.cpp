// The offline part of a tunnel connect on one configuration: metadata cut, rewrite,
// server address and the three SOCKS port detections (tunnel, proxy, plugin).
//
// BM_Pipeline_* runs the product code. BM_PatternWork_StdRegex_* runs only the
// pattern searches of that pipeline, with std::regex, on the same texts: a lower
// bound for a std::regex pipeline (patterns built once; the BuiltPerCall variant
// builds them where they are used, as a function-local std::regex does). std::regex crashes on large inputs, so there is
// no std::regex figure at 16 MiB.
//
//   config_pipeline_bench --peak-memory   prints the peak memory of one 16 MiB run
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/proxy/proxy_config_text.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/server_address.h"
#include "engine/tunnel/tunnel_config.h"
#include "engine/tunnel/tunnel_meta.h"
#include "plugin/core/blocked_apps_meta.h"

#include "tests/support/reference_regex.h"

namespace {

// Engine output goes nowhere while measuring.
class Quiet {
 public:
  // Members are built in declaration order, so sink_ exists before saved_ takes std::cerr's old
  // buffer and std::cerr is pointed at sink_; redirect_ is handed Drop, which ignores every line
  // it gets.
  Quiet() : saved_(std::cerr.rdbuf(sink_.rdbuf())), redirect_(&Drop) {}
  // The destructor body runs before any member is destroyed, so std::cerr gets its own buffer back
  // while sink_ is still alive.
  ~Quiet() { std::cerr.rdbuf(saved_); }

 private:
  static void Drop(const std::string&) {}
  // Must stay declared before saved_, whose initializer calls sink_.rdbuf().
  std::ostringstream sink_;
  std::streambuf* saved_;
  varnel::ScopedTunnelLogRedirect redirect_;
};

// A path that cannot be opened gives an empty string, because streaming a closed file buffer
// inserts nothing; main reads that as no corpus and skips its benchmarks.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A client configuration with metadata: a SOCKS and an HTTP inbound, a VLESS server,
// a dns block and `rule_count` routing rules (each about 200 bytes).
std::string Configuration(size_t rule_count) {
  std::string rules;
  rules.reserve(rule_count * 200);
  for (size_t i = 0; i < rule_count; ++i) {
    // Rule i names two hosts built from i, so a rule grows by two bytes each time i gains a digit;
    // every third rule (i = 0, 3, 6, ...) goes to block, the rest to direct.
    rules += "      {\n        \"type\": \"field\",\n        \"domain\": [\"domain:site" + std::to_string(i) +
             ".example.org\", \"full:cdn" + std::to_string(i) + ".example.net\"],\n        \"outboundTag\": \"" +
             (i % 3 == 0 ? "block" : "direct") + "\"\n      },\n";
  }
  // Cuts the last rule's comma and newline so the array stays valid; the closing text adds the
  // newline back. With zero rules nothing is cut.
  if (!rules.empty()) rules.resize(rules.size() - 2);  // last ",\n"
  // The routing rules array stays open here and is closed by the text appended after the rules.
  return std::string(R"({"__varnel_blocked_apps":["game.exe","tool.exe"],
  "log": { "loglevel": "warning" },
  "varnelMeta": { "panelHost": "panel.example.org", "bypassSubnets": ["192.168.0.0/16"],
                  "directDomains": ["domain:example.org"], "shareProxyPorts": [10808] },
  "dns": { "servers": [ { "address": "223.5.5.5", "domains": ["geosite:cn"] }, "10.0.0.53", "8.8.8.8" ] },
  "inbounds": [
    { "tag": "socks", "port": 10808, "listen": "127.0.0.1", "protocol": "socks",
      "settings": { "auth": "noauth", "udp": true } },
    { "tag": "http", "port": 10809, "listen": "127.0.0.1", "protocol": "http" }
  ],
  "outbounds": [
    { "tag": "proxy", "protocol": "vless",
      "settings": { "vnext": [ { "address": "vpn.example.com", "port": 443,
        "users": [ { "id": "5783a3e7-e373-51cd-8642-c83782b807c5", "encryption": "none", "flow": "xtls-rprx-vision" } ] } ] },
      "streamSettings": { "network": "tcp", "security": "reality" } },
    { "tag": "direct", "protocol": "freedom" },
    { "tag": "block", "protocol": "blackhole" }
  ],
  "routing": { "domainStrategy": "IPIfNonMatch", "rules": [
)") + rules + "\n  ] }\n}\n";
}

// At least `bytes` long, within one rule of it.
std::string ConfigOfSize(size_t bytes) {
  const size_t header = Configuration(0).size();
  // Averaged over 100 rules because rule length varies with the digits of i; integer division
  // rounds the average down.
  const size_t per_rule = (Configuration(100).size() - header) / 100;
  // The +1 rounds the rule count up, so any target above the header gets at least one rule; a
  // target at or below the header gives the header alone.
  return Configuration(bytes > header ? (bytes - header) / per_rule + 1 : 0);
}

void Pipeline(const std::string& input) {
  // The copy is part of each measured run; the last two detections read the untouched input
  // instead.
  std::string text = input;
  // Its panel host, direct domains and blocked apps feed the rewrite below, so this parse must
  // come first.
  const varnel::TunnelMeta meta = varnel::ParseTunnelMeta(text);
  // DoNotOptimize keeps each result alive so the call cannot be dropped.
  benchmark::DoNotOptimize(varnel::ExtractServerAddress(text));
  benchmark::DoNotOptimize(varnel::DetectTunnelSocksPort(text));
  const varnel::TunnelRewriteOutput out =
      varnel::RewriteTunnelConfig({meta.panel_host, meta.direct_domains, meta.blocked_apps}, text);
  benchmark::DoNotOptimize(out.config.data());
  benchmark::DoNotOptimize(varnel::SocksPortFromConfig(input));
  benchmark::DoNotOptimize(varnel::plugin::ExtractSocksPort(input));
}

// The searches the pipeline makes, in its order, with std::regex.
struct StdPatterns {
  using R = std::regex;
  // Only the metadata key patterns use this case-insensitive flag; the address and port searches
  // are case-sensitive.
  static constexpr auto kIcase = std::regex::ECMAScript | std::regex::icase;
  // Each array pattern captures everything between the bracket and the first ']' after it, for
  // Items to split.
  R blocked{R"re("__varnel_blocked_apps"\s*:\s*\[([^\]]*)\])re", kIcase};
  R item{R"re("([^"]+)")re"};
  R panel{R"re("panelHost"\s*:\s*"([^"]+)")re", kIcase};
  R bypass{R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", kIcase};
  R direct{R"re("directDomains"\s*:\s*\[([^\]]*)\])re", kIcase};
  R share{R"re("shareProxyPorts"\s*:\s*\[([^\]]*)\])re", kIcase};
  R digits{R"re((\d{1,5}))re"};
  // Tried in this order by FirstOf; the bounded lazy gaps cap how far past each key a search
  // reaches for the address.
  R server[5] = {R(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re"),
                 R(R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
                 R(R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
                 R(R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re"),
                 R(R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re")};
  // The first pattern's gap is unbounded, so a matching tag can reach a port anywhere later; the
  // third finds a port written before the socks protocol.
  R tunnel_socks[3] = {R(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re"),
                       R(R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re"),
                       R(R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re")};
  R dns_address{R"re("(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")re"};
  R listen{R"re("listen"\s*:\s*"\[::1\]")re"};
  R dotted{R"re(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)re"};
  R proxy_socks[3] = {R(R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re"),
                      R(R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re"),
                      R(R"re("inbounds"[\s\S]*?"port"\s*:\s*(\d+))re")};
};

// Tries patterns[0] to patterns[count-1] in order and returns where group 1 of the first match
// starts; 0 when none match, a value that only feeds the sink.
size_t FirstOf(const std::regex* patterns, size_t count, const std::string& text) {
  std::smatch m;
  for (size_t i = 0; i < count; ++i) {
    if (std::regex_search(text, m, patterns[i])) return static_cast<size_t>(m.position(1));
  }
  return 0;
}

// Counts item matches inside the first array match, 0 when the key is absent; for the header's
// blocked apps the content is "game.exe","tool.exe" and the count is 2.
size_t Items(const std::regex& array, const std::regex& item, const std::string& text) {
  std::smatch m;
  if (!std::regex_search(text, m, array)) return 0;
  const std::string content = m[1].str();
  return static_cast<size_t>(std::distance(std::sregex_iterator(content.begin(), content.end(), item),
                                           std::sregex_iterator()));
}

// Every result is added into sink, which goes to DoNotOptimize, so no search can be optimized
// away.
void PatternWork(const StdPatterns& p, const std::string& text) {
  std::smatch m;
  size_t sink = Items(p.blocked, p.item, text);
  sink += std::regex_search(text, m, p.panel);
  sink += Items(p.bypass, p.item, text) + Items(p.direct, p.item, text) + Items(p.share, p.digits, text);
  sink += FirstOf(p.server, 5, text);                    // server address
  sink += FirstOf(p.tunnel_socks, 3, text);              // tunnel SOCKS port
  sink += Items(p.dns_address, p.dns_address, text);     // configured resolvers
  // regex_replace builds a whole new copy of the text; only its size is kept.
  sink += std::regex_replace(text, p.listen, R"("listen": "127.0.0.1")").size();
  sink += FirstOf(p.server, 5, text);                    // the rewrite's own server lookup
  // The host contains letters, so this anchored match fails and adds 0.
  sink += std::regex_match(std::string("vpn.example.com"), p.dotted);
  sink += FirstOf(p.proxy_socks, 3, text);
  // The plugin's detection uses only the first two tunnel SOCKS patterns.
  sink += FirstOf(p.tunnel_socks, 2, text);              // plugin: the first two
  benchmark::DoNotOptimize(sink);
}

void BM_Pipeline(benchmark::State& state, const std::string& text) {
  Quiet quiet;
  for (auto _ : state) Pipeline(text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["input_bytes"] = static_cast<double>(text.size());
}

void BM_PatternWork_StdRegex(benchmark::State& state, const std::string& text) {
  // Compiled once, outside the loop, so only the searches are timed.
  const StdPatterns patterns;
  for (auto _ : state) PatternWork(patterns, text);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// As code that builds each std::regex where it searches would run.
void BM_PatternWork_StdRegexBuiltPerCall(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    // All 21 patterns are compiled again on every iteration, so the figure includes their
    // construction.
    const StdPatterns patterns;
    PatternWork(patterns, text);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ru_maxrss is the highest resident size the process has reached so far, in kilobytes on Linux.
long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

int PeakMemory() {
  const std::string text = ConfigOfSize(16u << 20);
  // The peak only rises, so after minus before counts only what the pipeline needs above the
  // highest point reached while building the text.
  const long before = PeakRssKb();
  {
    Quiet quiet;
    Pipeline(text);
  }
  const long after = PeakRssKb();
  // For a 16 MiB input, 16384 KiB, a growth of 32768 KiB prints as 2 x input.
  const double input_kb = static_cast<double>(text.size()) / 1024.0;
  std::cout << "input " << static_cast<long>(input_kb) << " KiB, peak RSS before " << before << " KiB, after "
            << after << " KiB, pipeline peak growth " << (after - before) << " KiB = "
            << static_cast<double>(after - before) / input_kb << " x input (the input copy itself is "
            << "already counted before)\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Checked only as the first argument and before benchmark::Initialize; this mode runs one
  // pipeline and no benchmarks.
  if (argc > 1 && std::strcmp(argv[1], "--peak-memory") == 0) return PeakMemory();

  static const std::string corpus =
      ReadFile(VARNEL_XRAY_CORPUS_DIR "/Serverless-for-Iran__serverless_for_Iran.jsonc");
  static const std::string small = ConfigOfSize(8 * 1024);
  // Built on every start, even when a filter selects none of its benchmarks.
  static const std::string huge = ConfigOfSize(16u << 20);
  if (!corpus.empty()) {
    benchmark::RegisterBenchmark("BM_Pipeline/corpus_largest", BM_Pipeline, corpus);
    benchmark::RegisterBenchmark("BM_PatternWork_StdRegex/corpus_largest", BM_PatternWork_StdRegex, corpus);
    benchmark::RegisterBenchmark("BM_PatternWork_StdRegexBuiltPerCall/corpus_largest",
                                 BM_PatternWork_StdRegexBuiltPerCall, corpus);
  }
  benchmark::RegisterBenchmark("BM_Pipeline/8K", BM_Pipeline, small);
  benchmark::RegisterBenchmark("BM_PatternWork_StdRegex/8K", BM_PatternWork_StdRegex, small);
  benchmark::RegisterBenchmark("BM_PatternWork_StdRegexBuiltPerCall/8K", BM_PatternWork_StdRegexBuiltPerCall, small);
  benchmark::RegisterBenchmark("BM_Pipeline/16M", BM_Pipeline, huge)->Unit(benchmark::kMillisecond);
  // Registration must come first; Initialize then parses the library's own flags, such as a
  // filter.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
