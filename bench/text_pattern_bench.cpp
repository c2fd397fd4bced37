// TextPattern against std::regex on the configuration searches the product runs.
// Pairs share a name after the engine: BM_TextPattern_X_8K / BM_StdRegex_X_8K.
#include <benchmark/benchmark.h>

#include <string>

#include "engine/support/text_pattern.h"

#include "tests/support/reference_regex.h"

namespace {

// Unbounded lazy gap: after a SOCKS tag the search may run to the end of the text looking for a
// port.
const char kSocksTag[] = R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re";
// Bounded gap: after the outbounds key at most 2000 characters are tried before the address.
const char kOutboundsAddress[] = R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re";
// Any non-empty quoted string, used for the find-all counts.
const char kQuoted[] = R"re("([^"]+)")re";
const char kPanelHost[] = R"re("panelHost"\s*:\s*"([^"]+)")re";
// The gap after each socks protocol key is bounded at 500 characters.
const char kSocksPort[] = R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re";

// An Xray client configuration of about 8 KB: log, api, dns, a SOCKS and an HTTP
// inbound, a VLESS outbound with its vnext server, direct and block outbounds,
// and routing rules.
std::string ClientConfig() {
  // 33 domain rules cycling through the six entries, then six IP rules, each ending in a comma.
  std::string rules;
  const char* domains[] = {"geosite:category-ads-all", "domain:example.org", "full:update.example.net",
                           "regexp:.*\\\\.local$", "geosite:private", "domain:intranet.example"};
  for (int i = 0; i < 33; ++i) {
    rules += "      {\n        \"type\": \"field\",\n        \"domain\": [\"" + std::string(domains[i % 6]) +
             "\", \"domain:host" + std::to_string(i) + ".example\"],\n        \"outboundTag\": \"" +
             (i % 3 == 0 ? "block" : "direct") + "\"\n      },\n";
  }
  for (int i = 0; i < 6; ++i) {
    rules += "      {\n        \"type\": \"field\",\n        \"ip\": [\"10." + std::to_string(i) +
             ".0.0/16\", \"geoip:private\"],\n        \"outboundTag\": \"direct\"\n      },\n";
  }
  // The generated rules sit between the api rule and the final catch-all rule, so each one's
  // trailing comma stays valid.
  return R"({
  "log": { "loglevel": "warning", "access": "", "error": "" },
  "api": { "tag": "api", "services": ["HandlerService", "StatsService", "LoggerService"] },
  "stats": {},
  "policy": {
    "levels": { "0": { "handshake": 4, "connIdle": 300, "uplinkOnly": 1, "downlinkOnly": 1, "statsUserUplink": true } },
    "system": { "statsInboundUplink": true, "statsInboundDownlink": true, "statsOutboundUplink": true, "statsOutboundDownlink": true }
  },
  "dns": {
    "hosts": { "dns.google": "8.8.8.8", "proxy.example.com": "203.0.113.10" },
    "servers": [
      { "address": "https://1.1.1.1/dns-query", "domains": ["geosite:geolocation-!cn"], "skipFallback": true },
      { "address": "223.5.5.5", "port": 53, "domains": ["geosite:cn"], "expectIPs": ["geoip:cn"] },
      "8.8.8.8",
      "localhost"
    ],
    "queryStrategy": "UseIPv4",
    "disableCache": false
  },
  "inbounds": [
    {
      "tag": "socks",
      "port": 10808,
      "listen": "127.0.0.1",
      "protocol": "socks",
      "sniffing": { "enabled": true, "destOverride": ["http", "tls", "quic"], "routeOnly": false },
      "settings": { "auth": "noauth", "udp": true, "allowTransparent": false }
    },
    {
      "tag": "http",
      "port": 10809,
      "listen": "127.0.0.1",
      "protocol": "http",
      "sniffing": { "enabled": true, "destOverride": ["http", "tls"] },
      "settings": { "auth": "noauth", "udp": true, "allowTransparent": false }
    }
  ],
  "outbounds": [
    {
      "tag": "proxy",
      "protocol": "vless",
      "settings": {
        "vnext": [
          {
            "address": "proxy.example.com",
            "port": 443,
            "users": [ { "id": "2f0c5a9e-8d1b-4e5f-9a7c-3b6d2e1f0a4b", "alterId": 0, "email": "t@t.tt", "security": "auto", "encryption": "none", "flow": "xtls-rprx-vision" } ]
          }
        ]
      },
      "streamSettings": {
        "network": "tcp",
        "security": "reality",
        "realitySettings": { "serverName": "www.example.com", "fingerprint": "chrome", "show": false, "publicKey": "Zm9vYmFyYmF6cXV4cXV1eGNvcmdlZ3JhdWx0Z2FycGx5d2FsZG8", "shortId": "6ba85179e30d4fc2", "spiderX": "/" },
        "tcpSettings": { "header": { "type": "none" } }
      },
      "mux": { "enabled": false, "concurrency": -1 }
    },
    { "tag": "direct", "protocol": "freedom", "settings": { "domainStrategy": "UseIP" } },
    { "tag": "block", "protocol": "blackhole", "settings": { "response": { "type": "http" } } }
  ],
  "routing": {
    "domainStrategy": "IPIfNonMatch",
    "rules": [
      { "type": "field", "inboundTag": ["api"], "outboundTag": "api" },
)" + rules +
         R"(      { "type": "field", "network": "tcp,udp", "outboundTag": "proxy" }
    ]
  }
}
)";
}

// Built on first use and shared by every 8K benchmark, so its construction is never timed.
const std::string& Config8K() {
  static const std::string text = ClientConfig();
  return text;
}

// 16 MiB of outbound-like objects with no SOCKS inbound and no "address"; the
// patterns must find their first bytes fast and reject every candidate.
const std::string& Config16M() {
  // Appends whole blocks until the text reaches 16 MiB, so it ends a little past that; the blocks
  // hold no port and no address key.
  static const std::string text = [] {
    const std::string block =
        "    { \"tag\": \"direct\", \"protocol\": \"freedom\", \"settings\": { \"domainStrategy\": \"UseIPv4\" },\n"
        "      \"streamSettings\": { \"network\": \"tcp\", \"security\": \"none\" } },\n";
    std::string t = "{ \"outbounds\": [\n";
    while (t.size() < (size_t{16} << 20)) t += block;
    return t + "] }";
  }();
  return text;
}

// Same, after a SOCKS tag: the lazy loop stays alive to the end of the text.
const std::string& SocksTagThen16M() {
  // The tag right at the start lets kSocksTag get past its tag, then it finds no port in the 16
  // MiB after it.
  static const std::string text = "{ \"inbounds\": [ { \"tag\": \"socks\", \"protocol\": \"socks\",\n" + Config16M();
  return text;
}

// One untimed search sets the label to the match position or no match; the loop times the same
// search, and bytes processed gives throughput over the whole text.
void SearchOurs(benchmark::State& state, const char* pattern, const std::string& text, unsigned flags = 0) {
  const varnel::TextPattern p(pattern, flags);
  varnel::TextMatch m;
  const bool found = p.Search(text, &m);
  state.SetLabel(found ? "match at " + std::to_string(m.begin) : "no match");
  for (auto _ : state) {
    benchmark::DoNotOptimize(p.Search(text, &m));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void SearchStd(benchmark::State& state, const char* pattern, const std::string& text,
               std::regex::flag_type flags = std::regex::ECMAScript) {
  // Compiled once, outside the timed loop, like the TextPattern in SearchOurs.
  const std::regex re(pattern, flags);
  std::smatch m;
  const bool found = std::regex_search(text, m, re);
  // position(0) is where the whole match starts.
  state.SetLabel(found ? "match at " + std::to_string(m.position(0)) : "no match");
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::regex_search(text, m, re));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

void BM_TextPattern_SocksTag_8K(benchmark::State& state) { SearchOurs(state, kSocksTag, Config8K()); }
void BM_StdRegex_SocksTag_8K(benchmark::State& state) { SearchStd(state, kSocksTag, Config8K()); }
void BM_TextPattern_OutboundsAddress_8K(benchmark::State& state) { SearchOurs(state, kOutboundsAddress, Config8K()); }
void BM_StdRegex_OutboundsAddress_8K(benchmark::State& state) { SearchStd(state, kOutboundsAddress, Config8K()); }

// Every quote of the text starts the pattern; only the whole key can.
void BM_TextPattern_PanelHostIcase_8K(benchmark::State& state) {
  // kIgnoreCase is the TextPattern counterpart of std::regex::icase used in the pair below.
  SearchOurs(state, kPanelHost, Config8K(), varnel::TextPattern::kIgnoreCase);
}
void BM_StdRegex_PanelHostIcase_8K(benchmark::State& state) {
  SearchStd(state, kPanelHost, Config8K(), std::regex::ECMAScript | std::regex::icase);
}

// FindAll returns every match; the count from the last iteration becomes the matches counter, to
// compare with the std::regex figure.
void BM_TextPattern_QuotedFindAll_8K(benchmark::State& state) {
  const varnel::TextPattern p(kQuoted);
  size_t found = 0;
  for (auto _ : state) {
    found = p.FindAll(Config8K()).size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
  // The label shows the input size in bytes.
  state.SetLabel(std::to_string(Config8K().size()) + " bytes");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Config8K().size()));
}

void BM_StdRegex_QuotedFindAll_8K(benchmark::State& state) {
  const std::regex re(kQuoted);
  const std::string& text = Config8K();
  size_t found = 0;
  for (auto _ : state) {
    found = 0;
    // Walks every match with sregex_iterator; found is reset each iteration so it counts one pass.
    for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it) ++found;
    benchmark::DoNotOptimize(found);
  }
  state.counters["matches"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}

// Only compilation is timed; ok() keeps the built pattern from being dropped.
void BM_TextPattern_Compile_OutboundsAddress(benchmark::State& state) {
  for (auto _ : state) {
    varnel::TextPattern p(kOutboundsAddress);
    benchmark::DoNotOptimize(p.ok());
  }
}

void BM_StdRegex_Compile_OutboundsAddress(benchmark::State& state) {
  for (auto _ : state) {
    std::regex re(kOutboundsAddress);
    // mark_count is 1 here, the one capture group; reading it keeps the regex from being dropped.
    benchmark::DoNotOptimize(re.mark_count());
  }
}

// 16 MiB: std::regex is left out; its recursion overflows the stack long before.
void BM_TextPattern_SocksTagNoMatch_16M(benchmark::State& state) { SearchOurs(state, kSocksTag, Config16M()); }
// The tag matches at the start, so the lazy gap scans all 16 MiB for a port that never comes.
void BM_TextPattern_SocksTagNoPort_16M(benchmark::State& state) { SearchOurs(state, kSocksTag, SocksTagThen16M()); }
void BM_TextPattern_OutboundsNoAddress_16M(benchmark::State& state) {
  // The single outbounds key starts a bounded 2000-character scan that finds no address.
  SearchOurs(state, kOutboundsAddress, Config16M());
}

// 1 MiB of SOCKS protocol keys and no port: every key opens a bounded lazy loop.
const std::string& SocksDense1M() {
  // Each repetition is 21 bytes, so the loop stops after 49933 of them at 1048593 bytes; with no
  // port anywhere, each key starts a 500-character scan that fails.
  static const std::string text = [] {
    std::string t;
    while (t.size() < (size_t{1} << 20)) t += "\"protocol\": \"socks\", ";
    return t;
  }();
  return text;
}

void BM_TextPattern_SocksPortDense_1M(benchmark::State& state) { SearchOurs(state, kSocksPort, SocksDense1M()); }

// Each iteration builds the full match list over 16 MiB; only its size is kept.
void BM_TextPattern_QuotedFindAll_16M(benchmark::State& state) {
  const varnel::TextPattern p(kQuoted);
  for (auto _ : state) benchmark::DoNotOptimize(p.FindAll(Config16M()).size());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(Config16M().size()));
}

BENCHMARK(BM_TextPattern_SocksTag_8K);
BENCHMARK(BM_StdRegex_SocksTag_8K);
BENCHMARK(BM_TextPattern_OutboundsAddress_8K);
BENCHMARK(BM_StdRegex_OutboundsAddress_8K);
BENCHMARK(BM_TextPattern_PanelHostIcase_8K);
BENCHMARK(BM_StdRegex_PanelHostIcase_8K);
BENCHMARK(BM_TextPattern_QuotedFindAll_8K);
BENCHMARK(BM_StdRegex_QuotedFindAll_8K);
BENCHMARK(BM_TextPattern_Compile_OutboundsAddress);
BENCHMARK(BM_StdRegex_Compile_OutboundsAddress);
// The large inputs report milliseconds; the 8K pairs keep the default unit.
BENCHMARK(BM_TextPattern_SocksTagNoMatch_16M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPattern_SocksTagNoPort_16M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPattern_OutboundsNoAddress_16M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPattern_SocksPortDense_1M)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TextPattern_QuotedFindAll_16M)->Unit(benchmark::kMillisecond);

}  // namespace
