/*
 * Tests proxy mode, in which a ProxyService runs Xray with a user configuration, points the system
 * proxy at Xray's local inbounds and reads traffic counters back. It also tests the helpers that
 * parse Xray's statistics and version text. The fixture builds a simulated machine: a scaled
 * clock, an app folder with stub Xray files, the user's own proxy settings, and a captured-run
 * handler that answers the stats and version queries by matching the command line. Tests drive a
 * ProxyService directly or through ConnectionManager, then check what a stop, an ended run or a
 * refused start leaves behind: the user's proxy, live processes, config files under temp/strellan
 * and the keeper's file.
 */
#include "engine/proxy/proxy_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/proxy/api_injection.h"
#include "engine/proxy/proxy_config_text.h"
#include "engine/proxy/xray_stats.h"
#include "engine/connection_manager.h"
#include "tests/sim/killable_os.h"
#include "tests/sim/sim_clock.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using varnel::os::kProxyDirect;
using varnel::os::kProxyNamed;
using varnel::os::ProxySettings;

// What "xray api statsquery" prints: protobuf JSON, 64-bit values quoted.
constexpr char kStatsOutput[] = R"({
    "stat":  [
        {
            "name":  "inbound>>>socks-in>>>traffic>>>uplink",
            "value":  "1000"
        },
        {
            "name":  "outbound>>>proxy>>>traffic>>>uplink",
            "value":  "245"
        },
        {
            "name":  "outbound>>>proxy>>>traffic>>>downlink",
            "value":  "9000"
        },
        {
            "name":  "outbound>>>direct>>>traffic>>>downlink"
        },
        {
            "name":  "inbound>>>socks-in>>>traffic>>>downlink",
            "value":  "9000"
        },
        {
            "name":  "outbound>>>api>>>traffic>>>uplink",
            "value":  "77"
        },
        {
            "name":  "inbound>>>api>>>traffic>>>downlink",
            "value":  "77"
        },
        {
            "name":  "user>>>me@example.net>>>traffic>>>uplink",
            "value":  "245"
        }
    ]
}
)";

constexpr char kConfig[] = R"({
  "log": {"loglevel": "warning"},
  "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808}],
  "outbounds": [{"tag": "proxy", "protocol": "vless"}]
})";

// The user's proxy before any run: direct plus a named server with a bypass list. Its flags equal
// the ones the service writes, so after a run only the server and bypass text tell the user's
// settings from the service's.
const ProxySettings kUser{kProxyDirect | kProxyNamed, "corp-proxy:8080", "<local>", ""};

// Parsing keeps every counter, but the totals add only the non-api outbounds. Uplink is the proxy
// outbound's 245 alone, and downlink is its 9000 plus the direct outbound's missing value read as
// 0. Adding the inbound too would count the same bytes twice.
TEST(XrayStatsText, EachByteCountsOnceThroughTheOutboundsButTheApisAndQuotedValuesCount) {
  // Maps each stat name to its value; an entry with no "value" field still gets an entry, valued
  // 0.
  const std::map<std::string, std::int64_t> counters = varnel::ParseStatsQuery(kStatsOutput);
  EXPECT_EQ(counters.at("inbound>>>socks-in>>>traffic>>>uplink"), 1000);
  EXPECT_EQ(counters.at("outbound>>>direct>>>traffic>>>downlink"), 0);
  // The 9000 bytes down crossed the SOCKS inbound and the proxy outbound: counted once.
  const varnel::TrafficTotals totals = varnel::SumTraffic(counters);
  // 245 excludes the inbound's 1000, the api outbound's 77 and the per-user 245, which all name
  // the same or internal traffic.
  EXPECT_EQ(totals.uplink, 245u);
  EXPECT_EQ(totals.downlink, 9000u);
  // Single-entry lines, one per value form: a bare JSON number, quoted decimals including a
  // negative and INT64_MAX, and two that read as 0: one past INT64_MAX and a non-number.
  const struct {
    const char* line;
    std::int64_t value;
  } values[] = {
      {R"({"name": "a>>>uplink", "value": 12})", 12},
      {R"({"name": "a>>>uplink", "value": "0"})", 0},
      {R"({"name": "a>>>uplink", "value": "-3"})", -3},
      {R"({"name": "a>>>uplink", "value": "9223372036854775807"})", INT64_MAX},
      {R"({"name": "a>>>uplink", "value": "9223372036854775808"})", 0},
      {R"({"name": "a>>>uplink", "value": "x"})", 0},
  };
  for (const auto& v : values) {
    // at() throws on a missing name, so each line must still produce an entry even when its value
    // is rejected and read as 0.
    EXPECT_EQ(varnel::ParseStatsQuery(v.line).at("a>>>uplink"), v.value) << v.line;
  }
  // Empty input gives an empty map rather than an error or a zero entry.
  EXPECT_TRUE(varnel::ParseStatsQuery("").empty());
}

// The version is the dotted token that follows "Xray" and whitespace (space or tab) and ends at
// the next space or newline. A token glued to the name, a two-part "1.8", or a banner from another
// core gives an empty string.
TEST(XrayStatsText, TheVersionIsTheNumberAfterXray) {
  EXPECT_EQ(varnel::CoreVersionNumber("Xray 26.1.13 (Xray, Penetrates Everything.) 1a2b3c (go1.25 windows/amd64)\n"),
            "26.1.13");
  EXPECT_EQ(varnel::CoreVersionNumber("Xray\t1.8.24\nA unified platform"), "1.8.24");
  EXPECT_EQ(varnel::CoreVersionNumber("Xray1.8.24"), "");
  EXPECT_EQ(varnel::CoreVersionNumber("Xray 1.8"), "");
  EXPECT_EQ(varnel::CoreVersionNumber("V2Ray 5.1.0"), "");
}

// A simulated machine per test, rooted in a temporary directory, so tests never touch the real
// system proxy, processes or files.
class ProxyServiceTest : public ::testing::Test {
 protected:
  ProxyServiceTest() : clock_(50) {
    machine_.os.clock = &clock_;
    machine_.paths.cwd = dir_ / "app";
    machine_.paths.elevated = false;  // proxy mode runs in the application
    machine_.paths.temp = dir_ / "temp";
    machine_.paths.local_app_data = dir_ / "LocalAppData";
    fs::create_directories(machine_.paths.cwd / "xray");
    fs::create_directories(machine_.paths.temp);
    // Writes the files the service looks for under cwd/xray. Their content is irrelevant; the last
    // test removes xray.exe to see a start refused without it.
    for (const char* name : {"xray.exe", "geoip.dat", "geosite.dat"}) {
      std::ofstream(machine_.paths.cwd / "xray" / name) << "stub";
    }
    // Seeds the live system proxy with kUser, so UsersSettingsBack can tell whether a stop gave
    // the user's settings back.
    machine_.system_proxy.Set(kUser);
    // Commands whose output the service reads are answered by text match: " api statsquery "
    // returns the stats sample, and either version flag returns the banner. Any other command
    // starts with no output.
    machine_.processes.SetCapturedHandler([](const std::string& line, std::uint32_t) {
      varnel::os::CapturedRun run;
      run.started = true;
      if (line.find(" api statsquery ") != std::string::npos) run.output = kStatsOutput;
      if (line.find("\" version") != std::string::npos) run.output = "Xray 26.1.13 (Xray, Penetrates Everything.)\n";
      if (line.find("\" -version") != std::string::npos) run.output = "Xray 26.1.13 (Xray, Penetrates Everything.)\n";
      return run;
    });
  }
  // A copy of the processes still alive at the moment of the call, so later calls compare fresh
  // snapshots.
  std::vector<varnel::sim::SimProcessState> Alive() {
    std::vector<varnel::sim::SimProcessState> alive;
    for (const auto& p : machine_.processes.Processes()) {
      if (p.alive) alive.push_back(p);
    }
    return alive;
  }
  // Lists the files in temp/strellan, where the service writes the config Xray reads. A missing
  // folder sets ec, which makes the iterator empty instead of throwing, so the result is an empty
  // list.
  std::vector<fs::path> ConfigFiles() {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(machine_.paths.temp / "strellan", ec)) files.push_back(entry.path());
    return files;
  }
  // Polls up to 2000 times with a 2 ms real sleep (about 4 s), then checks once more. The service
  // works on its own threads, so its effects appear only after Start returns.
  bool WaitFor(const std::function<bool()>& done) {
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return done();
  }
  // Compares only flags, server and bypass with kUser; the auto-config URL is not compared.
  bool UsersSettingsBack() {
    const ProxySettings live = machine_.system_proxy.Get();
    return live.flags == kUser.flags && live.server == kUser.server && live.bypass == kUser.bypass;
  }

  varnel::sim::TempDir dir_;
  varnel::sim::ScaledClock clock_;
  varnel::sim::SimMachine machine_;
};

// A full run: Start succeeds, the proxy is pointed at Xray, counters reach the sample's totals,
// and Stop puts back the proxy, the process count, the files and the counters.
TEST_F(ProxyServiceTest, ARunPointsTheProxyAtXrayCountsTrafficAndTheStopGivesEverythingBack) {
  varnel::ProxyService proxy(machine_.os);
  // An empty string from Start means success; any other string is the error text.
  ASSERT_EQ(proxy.Start(kConfig), "");
  // The system proxy is set after Start returns, so the test waits for it rather than checking at
  // once.
  ASSERT_TRUE(WaitFor([&] { return machine_.system_proxy.Get().server == "socks=localhost:10808"; }));
  EXPECT_EQ(machine_.system_proxy.Get().flags, kProxyDirect | kProxyNamed);
  ASSERT_TRUE(WaitFor([&] {
    std::uint64_t up = 0, down = 0;
    proxy.GetTrafficStats(&up, &down);
    return up == 245 && down == 9000;
  }));
  EXPECT_EQ(proxy.connected_socks_port(), 10808);
  // While running, GetCoreVersion gives the banner's first line without its newline. After Stop
  // (below), it gives just the number "26.1.13".
  EXPECT_EQ(proxy.GetCoreVersion(), "Xray 26.1.13 (Xray, Penetrates Everything.)");
  ASSERT_EQ(Alive().size(), 1u);
  const std::string launched = Alive()[0].command_line;
  // rfind(text, 0) == 0 is a starts-with test. The launch must begin with the quoted xray.exe path
  // from cwd, followed by -config and the opening quote of the config path.
  EXPECT_EQ(launched.rfind("\"" + (machine_.paths.cwd / "xray" / "xray.exe").string() + "\" -config \"", 0), 0u)
      << launched;
  // The run's Xray is launched with restricted write rights.
  EXPECT_TRUE(Alive()[0].write_restricted);
  ASSERT_EQ(ConfigFiles().size(), 1u);
  // Statistics and API were injected into the file Xray reads.
  std::ifstream in(ConfigFiles()[0]);
  const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The written file must contain an "api" section that kConfig lacks, so the service added it
  // before launching.
  EXPECT_NE(written.find("\"api\""), std::string::npos);

  proxy.Stop();
  EXPECT_TRUE(UsersSettingsBack());
  EXPECT_TRUE(Alive().empty());
  EXPECT_TRUE(ConfigFiles().empty());
  // Starting at 1 makes the zero check fail if GetTrafficStats left the outputs unwritten.
  std::uint64_t up = 1, down = 1;
  proxy.GetTrafficStats(&up, &down);
  EXPECT_EQ(up + down, 0u);
  EXPECT_EQ(proxy.GetCoreVersion(), "26.1.13");
}

// Xray quitting by itself must restore the proxy and fire the manager's unexpected-exit handler
// exactly once. The later manager.Stop must not fire it again or leave a config file.
TEST_F(ProxyServiceTest, XrayEndingTheRunGivesTheProxyBackAndTellsTheManagerOnce) {
  auto engine = std::make_unique<varnel::ProxyService>(machine_.os);
  varnel::ProxyService* proxy = engine.get();
  // The manager takes ownership of the service; the raw pointer is used only while manager lives.
  // No tunnel engine is given.
  varnel::ConnectionManager manager(std::move(engine), std::unique_ptr<varnel::TunnelEngine>());
  std::atomic<int> handled{0};
  manager.SetUnexpectedExitHandler([&] { ++handled; });
  ASSERT_TRUE(manager.Start(kConfig, true));
  ASSERT_TRUE(WaitFor([&] { return machine_.system_proxy.Get().server == "socks=localhost:10808"; }));
  ASSERT_TRUE(manager.IsRunning());
  // Ends the only live process, the run's Xray, with exit code 23, as if it had quit by itself.
  machine_.processes.EndProcess(Alive().at(0).id, 23);
  ASSERT_TRUE(WaitFor([&] { return handled.load() == 1; }));
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_FALSE(manager.IsSessionActive());
  EXPECT_FALSE(proxy->IsActive());
  EXPECT_TRUE(UsersSettingsBack());
  manager.Stop();
  // Still one after Stop: stopping a run that already ended does not report it again.
  EXPECT_EQ(handled.load(), 1);
  EXPECT_TRUE(UsersSettingsBack());
  EXPECT_TRUE(ConfigFiles().empty());
}

// With an HTTP inbound on loopback beside the SOCKS one, the server string lists http and https on
// 10809 first, then socks on 10808.
TEST_F(ProxyServiceTest, AConfigurationWithAnHttpInboundOnLoopbackGivesBrowsersThatForHttpAndHttps) {
  varnel::ProxyService proxy(machine_.os);
  ASSERT_EQ(proxy.Start(R"({
  "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808},
               {"tag": "http-in", "protocol": "http", "listen": "127.0.0.1", "port": 10809}],
  "outbounds": [{"tag": "proxy", "protocol": "vless"}]
})"),
            "");
  EXPECT_TRUE(WaitFor([&] {
    return machine_.system_proxy.Get().server == "http=localhost:10809;https=localhost:10809;socks=localhost:10808";
  })) << machine_.system_proxy.Get().server;
  proxy.Stop();
  EXPECT_TRUE(UsersSettingsBack());
}

// A server probe launches its own Xray. When the application running the probe is killed
// mid-probe, that Xray must no longer be alive, and it must have been launched write-restricted.
TEST_F(ProxyServiceTest, AServerProbesXrayDoesNotOutliveAnApplicationKilledMidProbe) {
  varnel::sim::KillableOs doomed(machine_, 4242);
  varnel::ProxyService proxy(doomed.os());
  std::atomic<std::uint32_t> probe_xray{0};
  // Records the probe Xray's id at launch; a non-zero id is the sign that the probe has launched
  // it.
  machine_.processes.SetLaunchObserver(
      [&](const varnel::os::LaunchRequest&, std::uint32_t id) { probe_xray.store(id); });
  // MeasureServerDelay blocks until the probe ends, so it runs on its own thread while the test
  // kills the application.
  std::thread probe([&] { proxy.MeasureServerDelay(kConfig, "http://probe.example/gen_204"); });
  ASSERT_TRUE(WaitFor([&] { return probe_xray.load() != 0; }));
  doomed.Kill();
  const std::optional<varnel::sim::SimProcessState> xray = machine_.processes.FindProcess(probe_xray.load());
  ASSERT_TRUE(xray.has_value());
  // A surviving probe Xray would keep its local port bound.
  EXPECT_FALSE(xray->alive) << "still holding its port";
  EXPECT_TRUE(xray->write_restricted);
  probe.join();
  // Cleared because the observer captures locals of this test by reference.
  machine_.processes.SetLaunchObserver(nullptr);
}

// The ports a system hands out: a new one each time, as an ephemeral pick would be.
class CountingPorts : public varnel::os::LocalPorts {
 public:
  // Every port is reported free, so any clash can only come from the service giving the same
  // number to two probes.
  bool IsLocalPortFree(std::uint16_t) override { return true; }
  // fetch_add hands out 50000, 50001, 50002 and so on, with no two calls getting the same number
  // even across probe threads.
  std::uint16_t GetFreeLocalPort() override { return next_.fetch_add(1); }

 private:
  std::atomic<std::uint16_t> next_{50000};
};

// Five concurrent probes. Each launch's config file is read to collect its SOCKS port and, if
// present, its API port. A port already held by another probe still in flight counts as a clash,
// and the peak number in flight shows that the probes overlapped.
TEST_F(ProxyServiceTest, ServerProbesRunSideBySideAndNeverShareAPort) {
  CountingPorts ports;
  // Swaps the machine's port source for this test only; the fixture is rebuilt for the next test.
  machine_.os.local_ports = &ports;
  varnel::ProxyService proxy(machine_.os);
  std::mutex mutex;
  std::map<std::uint32_t, std::set<std::uint16_t>> in_flight;  // probe Xray -> its ports
  std::vector<std::string> clashes;
  size_t most = 0;
  machine_.processes.SetLaunchObserver([&](const varnel::os::LaunchRequest& request, std::uint32_t id) {
    const std::string& line = request.command_line;
    const size_t open = line.find("-config \"");
    if (open == std::string::npos) return;
    // The config path lies between "-config \"" (9 characters) and the final quote, so it starts
    // at open+9 and is size-open-10 long. For example, with open at 20 in a 60-character line, the
    // path is the 30 characters from 29 to 58.
    std::ifstream in(line.substr(open + 9, line.size() - open - 10));
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Each probe's set starts with its SOCKS port; the API port is added only when the written
    // config declares an API address.
    std::set<std::uint16_t> mine = {varnel::SocksPortFromConfig(text)};
    if (const std::optional<std::string> api = varnel::DetectApiAddressInText(text)) {
      mine.insert(varnel::ParseApiAddress(*api).port);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Launches arrive from several probe threads, so the comparison with every other probe in
    // flight is done under the mutex.
    for (const auto& [other, theirs] : in_flight) {
      for (std::uint16_t port : mine) {
        if (theirs.count(port) != 0) clashes.push_back(std::to_string(port));
      }
    }
    in_flight[id] = mine;
    // most keeps the peak count of probes alive at once; a peak of at least 2 proves they did not
    // run one after another.
    most = std::max(most, in_flight.size());
  });
  // Removing a probe at exit lets a later probe reuse its port without that counting as a clash.
  machine_.processes.SetExitObserver([&](std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    in_flight.erase(id);
  });
  std::vector<std::thread> probes;
  for (int i = 0; i < 5; ++i) {
    probes.emplace_back([&] { proxy.MeasureServerDelay(kConfig, "http://probe.example/gen_204"); });
  }
  for (std::thread& probe : probes) probe.join();
  machine_.processes.SetLaunchObserver(nullptr);
  machine_.processes.SetExitObserver(nullptr);
  EXPECT_TRUE(clashes.empty()) << ::testing::PrintToString(clashes);
  EXPECT_GE(most, 2u) << "the probes ran one after another";
  // Every probe removed its own config file once it ended.
  EXPECT_TRUE(ConfigFiles().empty());
}

// After Xray ends a run by itself, the next Start must remove the previous run's config file and
// begin its totals at zero.
TEST_F(ProxyServiceTest, TheNextStartClearsWhatARunXrayEndedLeft) {
  varnel::ProxyService proxy(machine_.os);
  ASSERT_EQ(proxy.Start(kConfig), "");
  ASSERT_TRUE(WaitFor([&] {
    std::uint64_t up = 0, down = 0;
    proxy.GetTrafficStats(&up, &down);
    return up == 245 && down == 9000;
  }));
  ASSERT_EQ(ConfigFiles().size(), 1u);
  const fs::path first_file = ConfigFiles()[0];
  machine_.processes.EndProcess(Alive().at(0).id, 23);  // Xray ends the run
  ASSERT_TRUE(WaitFor([&] { return !proxy.IsActive(); }));

  // The next run starts from nothing: the credentials' file of the last one gone, its
  // totals too.
  machine_.processes.SetCapturedHandler([](const std::string&, std::uint32_t) {
    varnel::os::CapturedRun run;
    run.started = true;  // no counters yet
    return run;
  });
  // The new handler returns no stats output, so any non-zero total after this Start could only be
  // left over from the first run.
  ASSERT_EQ(proxy.Start(kConfig), "");
  EXPECT_FALSE(fs::exists(first_file));
  std::uint64_t up = 1, down = 1;
  proxy.GetTrafficStats(&up, &down);
  EXPECT_EQ(up, 0u);
  EXPECT_EQ(down, 0u);
  proxy.Stop();
  EXPECT_TRUE(ConfigFiles().empty());
}

// Stops at several moments between 0 and 1600 ms of simulated time after Start, so each stop lands
// at a different point of the worker's progress. Every one must leave the user's proxy, no live
// process, no config file and no keeper file.
TEST_F(ProxyServiceTest, AStopAtAnyMomentOfTheWorkerLeavesNothingSet) {
  for (std::uint32_t at : {0u, 5u, 300u, 520u, 600u, 1020u, 1100u, 1600u}) {
    SCOPED_TRACE("stop at " + std::to_string(at) + " ms");
    varnel::ProxyService proxy(machine_.os);
    // A fresh service each round. The start time is read so that SleepUntil waits `at` simulated
    // ms past this Start.
    const std::uint64_t started = clock_.NowMs();
    ASSERT_EQ(proxy.Start(kConfig), "");
    clock_.SleepUntil(started + at);
    proxy.Stop();
    EXPECT_TRUE(UsersSettingsBack());
    EXPECT_TRUE(Alive().empty());
    EXPECT_TRUE(ConfigFiles().empty());
    // The keeper's recovery file must be gone too; otherwise the next start would treat it as a
    // crashed run to repair.
    EXPECT_FALSE(fs::exists(varnel::SystemProxyKeeper::FileFor(machine_.paths)));
  }
}

// Xray exits at once with 23 and a reason on stderr. The manager's Start must fail with that
// reason in its error, and the unexpected-exit handler must not run.
TEST_F(ProxyServiceTest, AConfigurationXrayRefusesIsAFailedStartWithXraysReasonAndNoRunEnd) {
  constexpr char kReason[] = "Failed to start: main: failed to load config files: infra/conf: unknown field \"x\"";
  // Every launch through this handler exits with 23, printing the banner on stdout and the reason
  // on stderr.
  machine_.processes.SetLaunchHandler([&](const varnel::os::LaunchRequest&) {
    varnel::sim::SimLaunchPlan plan;
    plan.exits_with = 23u;
    plan.stdout_data = "Xray 26.1.13 (Xray, Penetrates Everything.)\nA unified platform for anti-censorship.\n";
    plan.stderr_data = std::string(kReason) + "\n";
    return plan;
  });
  auto engine = std::make_unique<varnel::ProxyService>(machine_.os);
  varnel::ProxyService* proxy = engine.get();
  varnel::ConnectionManager manager(std::move(engine), std::unique_ptr<varnel::TunnelEngine>());
  std::atomic<int> handled{0};
  manager.SetUnexpectedExitHandler([&] { ++handled; });
  std::string error;
  EXPECT_FALSE(manager.Start(kConfig, true, &error));
  // Found as a substring; the error may carry more text around Xray's line.
  EXPECT_NE(error.find(kReason), std::string::npos) << error;
  EXPECT_FALSE(manager.IsSessionActive());
  EXPECT_FALSE(proxy->IsActive());
  // A start that failed is answered as one: no run ended behind it.
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(UsersSettingsBack());
  EXPECT_TRUE(ConfigFiles().empty());
}

// Malformed JSON is refused with the generic kProxyStartFailed.
TEST_F(ProxyServiceTest, AStartThatCannotRunIsRefusedWithoutAProxy) {
  varnel::ProxyService proxy(machine_.os);
  EXPECT_EQ(proxy.Start("{\"inbounds\": ["), varnel::kProxyStartFailed);
  EXPECT_EQ(proxy.Start("}{"), varnel::kProxyStartFailed);

  machine_.processes.SetLaunchHandler([](const varnel::os::LaunchRequest&) {
    varnel::sim::SimLaunchPlan plan;
    plan.exits_with = 1u;  // Xray refuses the configuration at once
    return plan;
  });
  std::atomic<int> ended{0};
  proxy.SetRunEndCallback([&] { ++ended; });
  // An Xray that exits at once gives its own message naming the exit code, not the generic
  // kProxyStartFailed.
  EXPECT_EQ(proxy.Start(kConfig), "Could not start proxy mode: Xray ended at once (exit code 1)");
  EXPECT_EQ(ended.load(), 0) << "a failed start is no run that ended";
  EXPECT_FALSE(proxy.IsActive());
  EXPECT_TRUE(UsersSettingsBack());
  EXPECT_TRUE(ConfigFiles().empty());

  // Without xray.exe, Start fails with the generic text, the version reads "Unknown", and a
  // connected-delay measurement returns -1.
  fs::remove(machine_.paths.cwd / "xray" / "xray.exe");
  varnel::ProxyService without(machine_.os);
  EXPECT_EQ(without.Start(kConfig), varnel::kProxyStartFailed);
  EXPECT_EQ(without.GetCoreVersion(), "Unknown");
  EXPECT_EQ(without.MeasureConnectedDelay("https://www.google.com/generate_204"), -1);
}

}  // namespace
