#include "tests/sim/scenario.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "engine/support/tunnel_log.h"
#include "engine/tunnel/dns_protection.h"
#include "engine/tunnel/undo_replay.h"
#include "engine/tunnel/vpn_service.h"
#include "tests/sim/killable_os.h"
#include "tests/sim/scenario_children.h"
#include "tests/sim/scenario_machine.h"
#include "tests/sim/scenario_residue.h"
#include "tests/sim/virtual_clock.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/sim_tun2socks.h"
#include "tests/sim/sim_traffic.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/xray_written_files.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace varnel::sim {
namespace {

constexpr std::uint32_t kRestoreWaitMs = 120000;
// The process id a process that is going to be killed gives itself.
constexpr std::uint32_t kDoomedPid = 4242;
// How long tun2socks takes to create its Wintun adapter after it starts.
constexpr std::uint32_t kTun2SocksAdapterMs = 250;
constexpr char kReadyLine[] = "Varnel tunnel ready (default route verified)";
// The connect's last step done: DNS protection in place.
constexpr char kSettledPrefix[] = "dns-leak: Varnel OS DNS set to ";

// The runner's locks live as long as the program: ThreadSanitizer takes a later
// scenario's lock at the same stack address for the same lock, and would see lock-order
// cycles between unrelated runs.
std::mutex g_tap_mutex;
std::mutex g_threads_mutex;
std::mutex g_manager_mutex;

// The tunnel log of the one scenario that runs at a time.
struct LogTap {
  std::mutex& mutex = g_tap_mutex;
  std::vector<std::string> lines;
  SimClock* clock = nullptr;
  std::uint64_t origin = 0;
  std::optional<std::uint64_t> connected_at;
  std::optional<std::uint64_t> settled_at;
  std::condition_variable changed;  // the connect settled, or the session ended
  bool muted = false;  // a killed process writes nothing
};
LogTap* g_tap = nullptr;
std::mutex g_run_mutex;

void TapLog(const std::string& message) {
  if (g_tap == nullptr) return;
  std::lock_guard<std::mutex> lock(g_tap->mutex);
  if (g_tap->muted) return;
  g_tap->lines.push_back(message);
  const std::uint64_t now = g_tap->clock->NowMs() - g_tap->origin;
  if (message == kReadyLine && !g_tap->connected_at) {
    g_tap->connected_at = now;
    g_tap->changed.notify_all();
  }
  if (message.rfind(kSettledPrefix, 0) == 0 && !g_tap->settled_at) {
    g_tap->settled_at = now;
    g_tap->changed.notify_all();
  }
}

std::string ReadConfig(const json& scenario, const std::string& base_dir) {
  if (scenario.contains("config")) return scenario["config"].get<std::string>();
  fs::path file = scenario["config_file"].get<std::string>();
  if (file.is_relative()) file = fs::path(base_dir) / file;
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void Install(const fs::path& folder) {
  fs::create_directories(folder);
  for (const char* name : {"xray.exe", "tun2socks.exe", "geoip.dat", "geosite.dat", "wintun.dll"}) {
    std::ofstream(folder / name) << "stub";
  }
}

// Xray creates the files its configuration names. With the system's rights it may create
// them anywhere on the drive; under a write-restricted token none of the system's folders
// grants it a write, and Xray ends at once saying so.
void XrayWritesItsFiles(const os::LaunchRequest& request, const fs::path& drive, SimLaunchPlan* plan,
                        std::vector<std::string>* wrote) {
  const std::string& line = request.command_line;
  const size_t at = line.find(" -config \"");
  if (at == std::string::npos) return;
  const size_t start = at + 10;
  const fs::path config = line.substr(start, line.find('"', start) - start);
  std::ifstream in(config, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (const fs::path& file : XrayCreatedFiles(text, drive, request.working_directory)) {
    if (request.write_restricted) {
      plan->exits_with = 23;
      plan->stderr_data = "Failed to start: main: failed to create server > open " + file.string() +
                          ": Access is denied.\n";
      return;
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream(file, std::ios::app) << "";
    wrote->push_back(file.lexically_relative(drive).generic_string());
  }
}

}  // namespace

ScenarioReport RunScenario(const json& scenario, const std::string& base_dir) {
  std::lock_guard<std::mutex> one_at_a_time(g_run_mutex);
  ScenarioReport report;
  const std::string config = ReadConfig(scenario, base_dir);
  const std::uint64_t run_ms = scenario.value("run_ms", 10000u);
  // Before the machine: the clock outlives every thread the session leaves behind.
  // Virtual unless the scenario asks for real time (to measure the engine's own work).
  std::unique_ptr<SimClock> clock_owner;
  if (scenario.contains("time_scale")) {
    clock_owner = std::make_unique<ScaledClock>(scenario["time_scale"].get<std::uint32_t>());
  } else {
    clock_owner = std::make_unique<VirtualClock>();
  }
  SimClock& clock = *clock_owner;

  TempDir dir;
  SimMachine machine;
  machine.UseClock(&clock);
  // A machine of its own, and the service a process of its own: nothing an earlier
  // scenario's engine kept in memory (a restore left pending) is handed on.
  ForgetTunnelProcessMemory();
  machine.paths.exe_dir = dir.path() / "app";
  machine.paths.cwd = dir.path() / "cwd";
  machine.paths.temp = dir.path() / "temp";
  machine.paths.program_data = dir.path() / "ProgramData";
  machine.paths.elevated = true;  // the service: LocalSystem
  for (const fs::path& folder : {machine.paths.cwd, machine.paths.temp, machine.paths.program_data}) {
    fs::create_directories(folder);
  }
  Install(*machine.paths.exe_dir / "xray");
  BuildScenarioMachine(scenario.value("machine", json::object()), machine.paths.exe_dir->string(), machine);
  // Folders an unprivileged user made before the service's first start.
  for (const json& folder : scenario.value("user_folders", json::array())) {
    const std::string text = folder.get<std::string>();
    const bool temp = text.rfind("{temp}", 0) == 0;
    fs::path path = temp ? machine.paths.temp : machine.paths.program_data;
    std::string rest = text.substr(text.find('}') + 2);
    for (size_t at = 0; at <= rest.size();) {
      const size_t end = std::min(rest.find('\\', at), rest.size());
      if (end > at) path /= rest.substr(at, end - at);
      at = end + 1;
    }
    fs::create_directories(path);
    machine.paths.MadeByUser(path);
  }

  // Faults.
  std::vector<json> command_faults;
  struct TimedExit {
    ChildKind child;
    std::uint64_t ms;
    bool after_connect;  // counted from the moment the tunnel is up
  };
  std::vector<TimedExit> timed_exits;
  std::set<ChildKind> failing_launches;
  bool validation_refuses = false;
  bool validation_hangs = false;
  for (const json& fault : scenario.value("faults", json::array())) {
    if (fault.contains("command")) {
      const std::string result = fault.value("result", "fail");
      if (result == "fail" || result == "timeout") {
        SimCommandFault f;
        f.prefix = fault["command"].get<std::string>();
        f.nth = fault.value("nth", 1);
        f.result = result == "fail" ? SimCommandFault::Result::kFail : SimCommandFault::Result::kTimeout;
        machine.network.AddCommandFault(f);
      } else {
        command_faults.push_back(fault);
      }
    } else if (fault.contains("child")) {
      ChildKind kind = ChildKind::kXray;
      ChildKindFromName(fault["child"].get<std::string>(), &kind);
      if (fault.contains("exits_at_ms")) {
        timed_exits.push_back({kind, fault["exits_at_ms"].get<std::uint64_t>(), false});
      }
      if (fault.contains("exits_after_connect_ms")) {
        timed_exits.push_back({kind, fault["exits_after_connect_ms"].get<std::uint64_t>(), true});
      }
      if (fault.value("launch", "") == "fail") failing_launches.insert(kind);
      if (kind == ChildKind::kValidation && fault.value("result", "") == "refuse") validation_refuses = true;
      if (kind == ChildKind::kValidation && fault.value("result", "") == "hang") validation_hangs = true;
    } else if (fault.value("adapter", "") == "never") {
      machine.network.SetTunnelAdapterNeverAppears(true);
    } else if (fault.value("default_route", "") == "loses") {
      machine.network.SetDefaultRouteLoses(true);
    } else if (fault.value("route_table", "") == "unreadable") {
      machine.network.SetRouteTableUnreadable(true);
    } else if (fault.value("best_route", "") == "fails") {
      machine.network.SetBestRouteError(1168);
    }
  }

  Children children;
  std::mutex xray_wrote_mutex;
  Tun2SocksAdapters tun2socks_adapters(machine, &clock, kTun2SocksAdapterMs);
  machine.processes.SetLaunchObserver([&](const os::LaunchRequest& request, std::uint32_t id) {
    const std::string& line = request.command_line;
    if (line.find("tun2socks.exe") != std::string::npos) {
      children.Record(ChildKind::kTun2Socks, id);
      tun2socks_adapters.Started(id);
    } else if (line.find(" run -test -config ") != std::string::npos) {
      children.Record(ChildKind::kValidation, id);
    } else {
      children.Record(ChildKind::kXray, id);
    }
  });
  machine.processes.SetLaunchHandler([&](const os::LaunchRequest& request) {
    SimLaunchPlan plan;
    const std::string& line = request.command_line;
    ChildKind kind = ChildKind::kXray;
    if (line.find("tun2socks.exe") != std::string::npos) {
      kind = ChildKind::kTun2Socks;
    } else if (line.find(" run -test -config ") != std::string::npos) {
      kind = ChildKind::kValidation;
      // A hanging validation runs until something ends it.
      if (!validation_hangs) plan.exits_with = validation_refuses ? 23u : 0u;
    }
    if (failing_launches.count(kind) != 0) {
      plan.fail = true;
      return plan;
    }
    if (kind == ChildKind::kXray) {
      std::lock_guard<std::mutex> lock(xray_wrote_mutex);
      XrayWritesItsFiles(request, dir.path(), &plan, &report.xray_wrote);
    }
    return plan;
  });
  AnswerStatsQueries(machine);

  std::vector<std::string> before = ScenarioStateLines(machine);
  // After a crash and a reboot, the machine is compared with what a reboot alone gives.
  const bool reboot = scenario.value("reboot", false);
  std::map<std::string, std::uint32_t> reboot_indexes;
  const json renumbered = scenario.value("reboot_indexes", json::object());
  for (const auto& [name, index] : renumbered.items()) {
    reboot_indexes[name] = index.get<std::uint32_t>();
  }
  if (reboot) {
    SimMachine rebooted_alone;
    BuildScenarioMachine(scenario.value("machine", json::object()), machine.paths.exe_dir->string(), rebooted_alone);
    rebooted_alone.Reboot(reboot_indexes);
    before = ScenarioStateLines(rebooted_alone);
  }
  report.machine_before = ScenarioMachineJson(machine);

  LogTap tap;
  tap.clock = &clock;
  g_tap = &tap;
  ScopedTunnelLogRedirect redirect(&TapLog);

  std::atomic<int> exit_callbacks{0};
  std::uint64_t origin = 0;
  // Engine times from the start request; -1 until they happen.
  std::atomic<std::int64_t> stop_requested_at{-1};
  std::atomic<std::int64_t> tunnel_gone_at{-1};
  std::atomic<std::int64_t> exit_callback_at{-1};
  auto since_start = [&] { return static_cast<std::int64_t>(clock.NowMs() - origin); };
  // A run with a crash plays the engine's process through a gate it can be killed at.
  bool crash_planned = scenario.contains("crash_at_ms") || scenario.contains("crash_after_connect_ms") ||
                       scenario.contains("crash_at_change");
  for (const json& fault : command_faults) crash_planned = crash_planned || fault["result"] == "crash";
  std::unique_ptr<KillableOs> doomed;
  // With reuse_pid the restarted engine gets the dead one's id: only the creation
  // times tell them apart.
  const bool reuse_pid = scenario.value("reuse_pid", false);
  if (crash_planned) {
    doomed = std::make_unique<KillableOs>(machine, reuse_pid ? machine.processes.self_id : kDoomedPid);
  }
  std::atomic<bool> crashed{false};
  std::atomic<std::int64_t> crashed_at{-1};
  auto crash = [&] {
    if (crashed.exchange(true)) return;
    crashed_at.store(since_start());
    {
      std::lock_guard<std::mutex> tap_lock(tap.mutex);
      tap.muted = true;
      tap.changed.notify_all();
    }
    doomed->Kill();
  };
  if (scenario.contains("crash_at_change")) doomed->SetCrashPoint(scenario["crash_at_change"].get<std::uint64_t>(), crash);
  auto engine = std::make_unique<VpnService>(doomed ? doomed->os() : machine.os);
  std::atomic<bool> ended_alone{false};
  engine->SetExitCallback([&] {
    if (crashed.load()) return;  // a killed process calls nothing
    if (stop_requested_at.load() < 0) ended_alone.store(true);
    std::int64_t unset = -1;
    exit_callback_at.compare_exchange_strong(unset, since_start());
    exit_callbacks.fetch_add(1);
    std::lock_guard<std::mutex> tap_lock(tap.mutex);
    tap.changed.notify_all();
  });
  machine.network.SetChangeHook([&] {
    if (stop_requested_at.load() < 0 || tunnel_gone_at.load() >= 0) return;
    if (!TunnelStillUp(machine)) {
      std::int64_t unset = -1;
      tunnel_gone_at.compare_exchange_strong(unset, since_start());
    }
  });

  std::atomic<bool> run_over{false};
  std::atomic<int> pending_stops{0};
  std::mutex& threads_mutex = g_threads_mutex;
  std::vector<std::thread> threads;
  std::atomic<std::uint64_t> stop_took{0};
  // Start and Stop never overlap, as under the connection manager's lock.
  std::mutex& manager_mutex = g_manager_mutex;
  std::mutex connected_filters_mutex;
  auto request_stop = [&] {
    pending_stops.fetch_add(1);
    std::lock_guard<std::mutex> lock(threads_mutex);
    std::int64_t unset = -1;
    if (stop_requested_at.compare_exchange_strong(unset, since_start()) && engine->IsConnected()) {
      std::lock_guard<std::mutex> filters_lock(connected_filters_mutex);
      report.connected_filters = machine.filters.StateLines();
    }
    threads.emplace_back([&] {
      const std::uint64_t asked = clock.NowMs();
      std::lock_guard<std::mutex> manager_lock(manager_mutex);
      engine->Stop();
      stop_took.store(clock.NowMs() - asked);
      pending_stops.fetch_sub(1);
    });
  };
  // A child not launched yet at that moment ends as soon as it is.
  auto end_child = [&](ChildKind kind) {
    while (!run_over.load()) {
      if (const std::optional<std::uint32_t> id = children.Latest(kind)) {
        machine.processes.EndProcess(*id, 7);
        return;
      }
      clock.SleepMs(10);
    }
  };

  machine.network.SetCommandHook([&](const std::string& command) {
    for (const json& fault : command_faults) {
      if (command.rfind(fault["command"].get<std::string>(), 0) != 0) continue;
      const std::string result = fault["result"].get<std::string>();
      if (result == "crash") {
        crash();
      } else if (result == "stop") {
        request_stop();
        // The request lands while this command runs.
        for (int i = 0; i < 2000 && engine->IsActive(); ++i) clock.SleepMs(1);
      } else {
        ChildKind kind = ChildKind::kXray;
        if (ChildKindFromName(result.substr(0, result.find('_')), &kind)) {
          if (const std::optional<std::uint32_t> id = children.Latest(kind)) machine.processes.EndProcess(*id, 7);
        }
      }
    }
  });

  origin = clock.NowMs();
  tap.origin = origin;
  std::atomic<int> pending_timers{0};
  // The moment the connect completed, waited for; absent when the session ended first.
  auto wait_for_connect = [&]() -> std::optional<std::uint64_t> {
    std::unique_lock<std::mutex> tap_lock(tap.mutex);
    tap.changed.wait(tap_lock, [&] {
      return tap.settled_at || run_over.load() || exit_callbacks.load() != 0 || crashed.load();
    });
    return tap.settled_at;
  };
  // The moment the connected flag was set, waited for; absent when it never was.
  auto wait_for_connected = [&]() -> std::optional<std::uint64_t> {
    std::unique_lock<std::mutex> tap_lock(tap.mutex);
    tap.changed.wait(tap_lock, [&] {
      return tap.connected_at || run_over.load() || exit_callbacks.load() != 0 || crashed.load();
    });
    return tap.connected_at;
  };
  // Runs `action` `ms` of engine time after the start request, or after the completed
  // connect (so a slow build still meets a live tunnel), or after the connected flag was
  // set (`from_flag`); never when no connect gets there.
  auto schedule = [&](std::uint64_t ms, bool after_connect, std::function<void()> action, bool from_flag = false) {
    pending_timers.fetch_add(1);
    std::lock_guard<std::mutex> lock(threads_mutex);
    threads.emplace_back([&, ms, after_connect, from_flag, action = std::move(action)] {
      std::optional<std::uint64_t> base = std::uint64_t{0};
      if (after_connect) base = from_flag ? wait_for_connected() : wait_for_connect();
      if (base) {
        clock.SleepUntil(origin + *base + ms);
        // The engine's own waits ending at this moment go first, as on any host.
        clock.Settle();
        action();
      }
      pending_timers.fetch_sub(1);
    });
  };
  // A rename is the user's: the machine before the session is compared under the new name.
  std::mutex renames_mutex;
  std::vector<std::pair<std::string, std::string>> renames;
  for (const json& fault : scenario.value("faults", json::array())) {
    if (!fault.contains("rename_adapter")) continue;
    const std::string from = fault["rename_adapter"].get<std::string>();
    const std::string to = fault["to"].get<std::string>();
    const bool after_connect = fault.contains("after_connect_ms");
    const std::uint64_t ms = fault.value(after_connect ? "after_connect_ms" : "at_ms", std::uint64_t{0});
    schedule(ms, after_connect, [&machine, &renames, &renames_mutex, from, to] {
      if (!machine.network.RenameAdapter(from, to)) return;
      std::lock_guard<std::mutex> lock(renames_mutex);
      renames.emplace_back(from, to);
    });
  }
  // A link that drops (and comes back): the user's network, not the engine's doing.
  for (const json& fault : scenario.value("faults", json::array())) {
    if (!fault.contains("adapter_down")) continue;
    const std::string name = fault["adapter_down"].get<std::string>();
    const bool after_connect = fault.contains("after_connect_ms");
    schedule(fault.value(after_connect ? "after_connect_ms" : "at_ms", std::uint64_t{0}), after_connect,
             [&machine, name] { machine.network.SetAdapterUp(name, false); });
    for (const char* key : {"up_at_ms", "up_after_connect_ms"}) {
      if (!fault.contains(key)) continue;
      schedule(fault[key].get<std::uint64_t>(), std::string(key) == "up_after_connect_ms",
               [&machine, name] { machine.network.SetAdapterUp(name, true); });
    }
  }
  for (const TimedExit& exit : timed_exits) {
    schedule(exit.ms, exit.after_connect, [&end_child, child = exit.child] { end_child(child); });
  }
  // Probes: where a program's packet would go at that moment.
  std::mutex probes_mutex;
  const json probes = scenario.value("probes", json::array());
  for (const json& p : probes) {
    ProbeResult result;
    result.app = p["app"].get<std::string>();
    result.proto = p["proto"].get<std::string>();
    result.dst = p["dst"].get<std::string>();
    result.port = p["port"].get<std::uint16_t>();
    result.inbound = p.value("inbound", false);
    report.probes.push_back(result);
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    const bool from_flag = probes[i].contains("after_connected_ms");
    const std::uint64_t ms = probes[i].value(from_flag ? "after_connected_ms" : "at_ms", std::uint64_t{0});
    TrafficProbe probe;
    probe.app = report.probes[i].app;
    const size_t app = probe.app.find("{app}");
    if (app != std::string::npos) probe.app.replace(app, 5, machine.paths.exe_dir->string());
    probe.udp = report.probes[i].proto == "udp";
    probe.dst = report.probes[i].dst;
    probe.port = report.probes[i].port;
    probe.inbound = report.probes[i].inbound;
    schedule(ms, from_flag, [&, i, probe] {
      const TrafficVerdict verdict = ProbeTraffic(machine.network, machine.filters, probe);
      std::lock_guard<std::mutex> lock(probes_mutex);
      report.probes[i].at_ms = clock.NowMs() - origin;
      report.probes[i].verdict = verdict.verdict;
      report.probes[i].via = verdict.via;
      report.probes[i].by = verdict.by;
    }, from_flag);
  }
  const struct {
    const char* key;
    bool after_connect;
    std::function<void()> action;
  } timed_requests[] = {
      {"stop_at_ms", false, request_stop},
      {"stop_after_connect_ms", true, request_stop},
      {"crash_at_ms", false, crash},
      {"crash_after_connect_ms", true, crash},
  };
  for (const auto& request : timed_requests) {
    if (scenario.contains(request.key)) {
      schedule(scenario[request.key].get<std::uint64_t>(), request.after_connect, request.action);
    }
  }
  {
    std::lock_guard<std::mutex> manager_lock(manager_mutex);
    report.start_error = engine->Start(config);
  }
  while (clock.NowMs() - origin < run_ms) {
    const bool ended = !report.start_error.empty() || exit_callbacks.load() > 0 || crashed.load();
    // Settled: the session's own teardown (which runs on after the exit callback) done
    // too, however slowly this machine runs it.
    const bool settled = crashed.load() || !engine->IsStopping();
    if (ended && settled && pending_timers.load() == 0 && pending_stops.load() == 0) break;
    clock.SleepMs(50);
  }
  report.active = engine->IsActive();
  report.connected_flag = engine->IsConnected();
  report.stopping = engine->IsStopping();
  // A session that ended by itself is checked as it ended: in the product nothing stops
  // it afterwards, so what the stop below (or the engine's end) would still clean up is
  // left on the machine.
  std::optional<std::vector<std::string>> at_own_end;
  if (ended_alone.load() && stop_requested_at.load() < 0 && !crashed.load()) {
    WaitForDnsRestores(kRestoreWaitMs);
    at_own_end = ScenarioStateLines(machine);
  }
  run_over.store(true);
  {
    std::lock_guard<std::mutex> tap_lock(tap.mutex);
    tap.changed.notify_all();
  }
  // Timers and stop requests first; then the DNS restores a stop started, whose
  // commands may still meet a fault (a stop request among them).
  auto join_all = [&] {
    for (;;) {
      std::vector<std::thread> joining;
      {
        std::lock_guard<std::mutex> lock(threads_mutex);
        joining.swap(threads);
      }
      if (joining.empty()) return;
      for (std::thread& t : joining) t.join();
    }
  };
  join_all();
  WaitForDnsRestores(kRestoreWaitMs);
  join_all();
  machine.network.SetCommandHook(nullptr);
  machine.network.SetChangeHook(nullptr);
  engine.reset();  // as the manager would at the end: the session is stopped
  if (doomed && !crashed.load()) report.changes = doomed->Changes();
  if (crashed.load()) {
    // The dead process wound down above without reaching the machine; what it knew
    // goes with it. Then the service starts again.
    ForgetTunnelProcessMemory();
    report.changes = doomed->Changes();
    doomed.reset();
    if (reboot) machine.Reboot(reboot_indexes);
    // The restarted service is a new process (with the dead one's id under reuse_pid).
    if (reuse_pid || reboot) machine.processes.self_creation_time = machine.processes.NextCreationTime();
    {
      std::lock_guard<std::mutex> tap_lock(tap.mutex);
      tap.muted = false;
    }
    std::unique_ptr<VpnService> restarted = std::make_unique<VpnService>(machine.os);
    WaitForDnsRestores(kRestoreWaitMs);
    restarted.reset();
  }
  g_tap = nullptr;

  report.exit_callbacks = exit_callbacks.load();
  report.stop_returned_ms = stop_took.load();
  auto optional_ms = [](std::int64_t value) {
    return value < 0 ? std::nullopt : std::optional<std::uint64_t>(static_cast<std::uint64_t>(value));
  };
  report.stop_requested_at_ms = optional_ms(stop_requested_at.load());
  report.tunnel_gone_at_ms = optional_ms(tunnel_gone_at.load());
  report.exit_callback_at_ms = optional_ms(exit_callback_at.load());
  report.crashed_at_ms = optional_ms(crashed_at.load());
  {
    std::lock_guard<std::mutex> lock(tap.mutex);
    report.log = tap.lines;
    report.connected_at_ms = tap.connected_at;
  }
  report.connected = report.connected_at_ms.has_value();
  for (const std::string& line : machine.commands.Commands()) {
    report.commands.push_back(line.rfind("cmd.exe /C ", 0) == 0 ? line.substr(11) : line);
  }
  report.unknown_commands = machine.network.UnknownCommands();
  report.launches = machine.processes.Commands();
  for (std::uint32_t id : children.All()) {
    const std::optional<SimProcessState> p = machine.processes.FindProcess(id);
    if (p && p->alive) report.children_left.push_back(p->command_line);
  }
  const std::vector<std::string> after = ScenarioStateLines(machine);
  report.machine_after = ScenarioMachineJson(machine);
  for (const auto& [from, to] : renames) {
    const std::string old_head = "adapter \"" + from + "\" ";
    for (std::string& line : before) {
      if (line.rfind(old_head, 0) == 0) line = "adapter \"" + to + "\" " + line.substr(old_head.size());
    }
  }
  std::sort(before.begin(), before.end());
  const ResidueExcuses excuses = ExcusesOf(scenario);
  report.ended_alone = at_own_end.has_value();
  if (at_own_end) {
    for (const std::string& line : Residue(before, *at_own_end, excuses)) {
      report.residue.push_back("at its own end: " + line);
    }
  }
  for (const std::string& line : Residue(before, after, excuses)) report.residue.push_back(line);
  return report;
}

json ReportToJson(const ScenarioReport& report) {
  json out;
  out["connected"] = report.connected;
  out["connected_at_ms"] = report.connected_at_ms ? json(*report.connected_at_ms) : json(nullptr);
  out["exit_callbacks"] = report.exit_callbacks;
  out["start_error"] = report.start_error;
  out["commands"] = report.commands;
  out["unknown_commands"] = report.unknown_commands;
  out["launches"] = report.launches;
  out["log"] = report.log;
  out["machine_before"] = report.machine_before;
  out["machine_after"] = report.machine_after;
  out["residue"] = report.residue;
  out["ended_alone"] = report.ended_alone;
  out["connected_filters"] = report.connected_filters;
  if (!report.changes.empty()) out["changes"] = report.changes;
  out["children_left"] = report.children_left;
  out["xray_wrote"] = report.xray_wrote;
  out["flags"] = {{"active", report.active}, {"connected", report.connected_flag}, {"stopping", report.stopping}};
  if (report.stop_returned_ms != 0) out["stop_returned_ms"] = report.stop_returned_ms;
  auto optional_json = [](const std::optional<std::uint64_t>& value) { return value ? json(*value) : json(nullptr); };
  out["stop_requested_at_ms"] = optional_json(report.stop_requested_at_ms);
  out["tunnel_gone_at_ms"] = optional_json(report.tunnel_gone_at_ms);
  out["exit_callback_at_ms"] = optional_json(report.exit_callback_at_ms);
  out["crashed_at_ms"] = optional_json(report.crashed_at_ms);
  out["probes"] = json::array();
  for (const ProbeResult& p : report.probes) {
    json probe = {{"at_ms", optional_json(p.at_ms)}, {"app", p.app},       {"proto", p.proto},
                  {"dst", p.dst},                    {"port", p.port},     {"verdict", p.verdict},
                  {"via", p.via.empty() ? json(nullptr) : json(p.via)}};
    if (p.inbound) probe["inbound"] = true;
    if (!p.by.empty()) probe["by"] = p.by;
    out["probes"].push_back(probe);
  }
  return out;
}

}  // namespace varnel::sim
