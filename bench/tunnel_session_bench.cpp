// Tunnel sessions on the simulated machine in real time (time scale 1): how fast a
// stop takes the machine off the tunnel, how fast a stop ends a connect at each of its
// waits, and what a connect costs beyond its fixed waits.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "tests/sim/scenario.h"

namespace {

using nlohmann::json;
using varnel::sim::RunScenario;
using varnel::sim::ScenarioReport;

// The fixed waits before the tunnel counts as up; the last 500 ms of the 2.6 s follow it.
constexpr double kWaitsBeforeConnectedMs = 1000 + 400 + 300 + 400;

json Scenario() {
  return json::parse(R"({
    "machine": {
      "adapters": [{"name": "Wi-Fi", "index": 12, "type": 71, "addresses": ["192.168.1.23/24"]}],
      "routes": [{"dest": "0.0.0.0", "mask": "0.0.0.0", "nexthop": "192.168.1.1", "if": 12, "metric": 35}],
      "names": {"vpn.example.net": ["203.0.113.10", "203.0.113.11"], "panel.varnel.app": ["198.51.100.4"],
                "intranet.example.org": ["10.20.30.40"]}
    },
    "config": "{\"varnelMeta\": {\"bypassSubnets\": [\"10.0.0.0/8\"], \"directDomains\": [\"full:intranet.example.org\"], \"shareProxyPorts\": [10808]}, \"inbounds\": [{\"tag\": \"socks-in\", \"protocol\": \"socks\", \"port\": 10808}], \"outbounds\": [{\"tag\": \"proxy\", \"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"vpn.example.net\", \"port\": 443}]}}]}",
    "time_scale": 1,
    "run_ms": 30000
  })");
}

// Stop on a connected session: until the tunnel's default routes and address are gone.
void BM_StopTakesTheTunnelDown(benchmark::State& state) {
  for (auto _ : state) {
    json scenario = Scenario();
    scenario["stop_after_connect_ms"] = 200;
    const ScenarioReport report = RunScenario(scenario);
    if (!report.connected || !report.tunnel_gone_at_ms || !report.stop_requested_at_ms) {
      state.SkipWithError("the session did not connect and stop as expected");
      return;
    }
    state.SetIterationTime((*report.tunnel_gone_at_ms - *report.stop_requested_at_ms) / 1000.0);
    state.counters["stop_returned_ms"] = static_cast<double>(report.stop_returned_ms);
  }
}
BENCHMARK(BM_StopTakesTheTunnelDown)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// A stop during the connect, at a moment inside each of its waits: until the worker's exit callback.
void BM_StopDuringConnect(benchmark::State& state) {
  for (auto _ : state) {
    json scenario = Scenario();
    scenario["stop_at_ms"] = state.range(0);
    const ScenarioReport report = RunScenario(scenario);
    if (!report.exit_callback_at_ms || !report.stop_requested_at_ms) {
      state.SkipWithError("no exit callback after the stop");
      return;
    }
    state.SetIterationTime((*report.exit_callback_at_ms - *report.stop_requested_at_ms) / 1000.0);
  }
}
// 500: the 1000 ms wait after Xray starts; 1300: the 400 ms wait after the adapter is
// enabled; 1650: the 300 ms wait after the address; 2100: the 400 ms wait after the
// default route; 2500: the 500 ms wait once connected.
BENCHMARK(BM_StopDuringConnect)
    ->Arg(500)->Arg(1300)->Arg(1650)->Arg(2100)->Arg(2500)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// The connect up to the verified default route, less its fixed waits on the way.
void BM_ConnectOverhead(benchmark::State& state) {
  for (auto _ : state) {
    json scenario = Scenario();
    scenario["stop_after_connect_ms"] = 0;
    const ScenarioReport report = RunScenario(scenario);
    if (!report.connected_at_ms) {
      state.SkipWithError("the session did not connect");
      return;
    }
    state.SetIterationTime((*report.connected_at_ms - kWaitsBeforeConnectedMs) / 1000.0);
  }
}
BENCHMARK(BM_ConnectOverhead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
