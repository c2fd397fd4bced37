// The plugin as an application sees it, over its channels (strellan-host, real engines on
// the simulated machine, real time): how long a stop takes to be answered, and how long
// 30 delay probes sent at once take to be answered against one alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <flutter/encodable_value.h>
#include <flutter/method_call.h>
#include <flutter/standard_method_codec.h>
#include <nlohmann/json.hpp>

#include "tests/sim/strellan_host.h"

namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;
using nlohmann::json;

// A missing file yields an empty string.
std::string Read(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// Encodes the call with Flutter's standard method codec and writes it as lowercase hex, high
// nibble first, so byte 0xA5 becomes a5; the result is one newline-ended JSON input line naming
// the channel.
std::string Send(const std::string& channel, const std::string& method, EncodableValue arguments = EncodableValue()) {
  flutter::MethodCall<EncodableValue> call(method, std::make_unique<EncodableValue>(std::move(arguments)));
  const std::unique_ptr<std::vector<std::uint8_t>> bytes =
      flutter::StandardMethodCodec::GetInstance().EncodeMethodCall(call);
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (std::uint8_t byte : *bytes) {
    hex += digits[byte >> 4];
    hex += digits[byte & 15];
  }
  return json{{"send", channel}, {"hex", hex}}.dump() + "\n";
}

// An input line asking the host to wait ms milliseconds before the next line.
std::string Wait(int ms) { return json{{"wait_ms", ms}}.dump() + "\n"; }

// Takes the scenario file's first line, or the whole file if it has no newline, and sets real time
// and the timing flag on it; it must open every input.
std::string Setting(bool timing = true) {
  json setting = json::parse(Read(VARNEL_SOURCE_DIR "/tests/sim/scenarios/strellan_connect.jsonl").substr(
      0, Read(VARNEL_SOURCE_DIR "/tests/sim/scenarios/strellan_connect.jsonl").find('\n')));
  setting["time_scale"] = 1;
  setting["timing"] = timing;
  return setting.dump() + "\n";
}

// Reply latencies in ms by input line.
std::map<int, double> Run(const std::string& input) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  varnel::sim::RunStrellanHost(in, out, err);
  std::map<int, double> ms;
  std::istringstream lines(out.str());
  std::string line;
  while (std::getline(lines, line)) {
    const json parsed = json::parse(line);
    if (parsed.contains("reply")) ms[parsed["to"].get<int>()] = parsed["ms"].get<double>();
  }
  return ms;
}

// Median at index n/2 and 99th percentile at min(n-1, n*99/100): with 20 samples these are indices
// 10 and 19, the largest. No samples sets no counters.
void ReportSpread(benchmark::State& state, std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  if (samples.empty()) return;
  state.counters["median_ms"] = samples[samples.size() / 2];
  state.counters["p99_ms"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
}

EncodableValue StartArguments(const std::string& config, bool proxy_only) {
  return EncodableValue(EncodableMap{{EncodableValue("remark"), EncodableValue("Home")},
                                     {EncodableValue("config"), EncodableValue(config)},
                                     {EncodableValue("proxy_only"), EncodableValue(proxy_only)}});
}

constexpr char kProxyConfig[] =
    R"({"inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808}],)"
    R"( "outbounds": [{"tag": "proxy", "protocol": "vless"}]})";

// A connected session (tunnel in the application's process, or proxy mode), then
// stopVless: the time until its reply.
void BM_StopReply(benchmark::State& state) {
  const bool proxy_only = state.range(0) != 0;
  const std::string config =
      proxy_only ? std::string(kProxyConfig) : Read(VARNEL_SOURCE_DIR "/tests/sim/scenarios/home_wifi_config.json");
  const std::string input = Setting() + Send("strellan/status", "listen") +
                            Send("strellan", "startVless", StartArguments(config, proxy_only)) +
                            Wait(proxy_only ? 1500 : 3000) + Send("strellan", "stopVless");
  std::vector<double> samples;
  for (auto _ : state) {
    const std::map<int, double> ms = Run(input);
    const double stop = ms.count(5) != 0 ? ms.at(5) : -1;  // the input's fifth line
    samples.push_back(stop);
    // Manual time: the iteration counts the host's reported reply latency, not how long Run takes.
    state.SetIterationTime(stop / 1000.0);
  }
  ReportSpread(state, samples);
}
BENCHMARK(BM_StopReply)->ArgName("proxy_only")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// `count` getServerDelay calls sent together: the time until the last is answered.
void BM_ServerDelayCalls(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  std::string input = Setting();
  const EncodableValue arguments(EncodableMap{{EncodableValue("config"), EncodableValue(kProxyConfig)},
                                              {EncodableValue("url"), EncodableValue("http://www.example.com/")}});
  // No wait lines between them, so all calls go in together right after the setting.
  for (int i = 0; i < count; ++i) input += Send("strellan", "getServerDelay", arguments);
  for (auto _ : state) {
    const std::map<int, double> ms = Run(input);
    double last = 0;
    // The slowest reply marks when the last call was answered; with no replies it stays 0.
    for (const auto& reply : ms) last = std::max(last, reply.second);
    state.SetIterationTime(last / 1000.0);
    // From the last iteration; fewer than count means some calls got no reply.
    state.counters["answered"] = static_cast<double>(ms.size());
  }
}
BENCHMARK(BM_ServerDelayCalls)->ArgName("calls")->Arg(1)->Arg(30)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
