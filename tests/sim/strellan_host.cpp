/*
 * Runs the plugin against a simulated machine through a line protocol. The first input line is a
 * JSON setting. It is checked, and it shapes a machine under a temporary directory plus a
 * SimService whose engine may already hold a tunnel. Each following line either advances the
 * scaled clock or sends hex bytes to a channel on the platform loop. Events and replies come back
 * as JSON lines on out, while everything else, the plugin's own standard output included, goes to
 * err. At the end the host waits for outstanding replies, shuts the plugin down and reports
 * whether the service still runs a session.
 */
#include "tests/sim/sim_tun2socks.h"
#include "tests/sim/strellan_host.h"

#include <compat_engine.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/probe/delay_probe.h"
#include "engine/proxy/proxy_service.h"
#include "engine/support/tunnel_log.h"
#include "engine/connection_manager.h"
#include "engine/tunnel/route_probes.h"
#include "engine/tunnel/undo_replay.h"
#include "engine/tunnel/vpn_service.h"
#include "plugin/core/plugin_platform.h"
#include "plugin/core/vpn_ipc_client.h"
#include "tests/sim/scenario_machine.h"
#include "tests/sim/sim_clock.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/sim_service.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/xray_loader.h"
#include "tests/ipc/frame_bytes.h"
#include "tests/support/detached_threads.h"
#include "tests/support/platform_loop.h"
#include "varnel_vless_windows/strellan_plugin.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace varnel::sim {
namespace {

constexpr std::uint32_t kUiMessage = 0xC0DE;
// Used to turn service_start_ms into a count of pending polls, rounded up. Example: 600 ms gives
// (600 + 249) / 250 = 3 polls.
constexpr std::uint32_t kPendingQueryMs = 250;  // the client's poll while the service starts

// Lowercase, two digits per byte. Example: {0x0a, 0xff} gives "0aff".
std::string Hex(const std::uint8_t* bytes, std::size_t size) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

// Either case is accepted. Odd length or a non-hex digit gives false, and bytes appended before
// the bad pair stay in the output.
bool FromHex(const std::string& text, std::vector<std::uint8_t>* bytes) {
  if (text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<std::uint8_t>(high * 16 + low));
  }
  return true;
}

// Lines for standard output, one writer at a time, in the order they happen.
class Output {
 public:
  explicit Output(std::ostream& out) : out_(out) {}
  void Write(const json& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // endl flushes every line, so a reader sees each one as it is written.
    out_ << line.dump() << std::endl;
  }

 private:
  std::ostream& out_;
  std::mutex mutex_;
};

// Sends from the plugin become event lines. Messages from the input are delivered to registered
// handlers, and waiting_ holds the input line numbers still owed a reply.
class HostMessenger : public flutter::BinaryMessenger {
 public:
  HostMessenger(test::PlatformLoop& loop, Output& output, bool timing)
      : loop_(loop), output_(output), timing_(timing) {}
  void Send(const std::string& channel, const std::uint8_t* message, std::size_t size,
            flutter::BinaryReply) const override {
    // The reply callback is dropped; events are answered by no one.
    output_.Write({{"event", channel}, {"hex", Hex(message, size)}, {"thread", Thread()}});
  }
  // handlers_ has no lock. Registration here runs inside loop.Invoke, and Deliver runs from
  // loop.Post.
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override {
    if (handler) {
      handlers_[channel] = std::move(handler);
    } else {
      handlers_.erase(channel);
    }
  }
  // Before the message is handed to the platform thread: it is owed a reply from now.
  void Expect(int line) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_.insert(line);
  }
  // On the platform thread.
  void Deliver(const std::string& channel, const std::vector<std::uint8_t>& message, int line,
               std::chrono::steady_clock::time_point sent) {
    // The reply line is written before its number leaves waiting_, so once AllAnswered is true,
    // every reply has been printed.
    auto reply = [this, channel, line, sent](const std::uint8_t* bytes, std::size_t size) {
      json out = {{"reply", channel}, {"to", line}, {"hex", Hex(bytes, bytes != nullptr ? size : 0)},
                  {"thread", Thread()}};
      if (timing_) {
        const std::chrono::duration<double, std::milli> taken = std::chrono::steady_clock::now() - sent;
        out["ms"] = taken.count();
      }
      output_.Write(out);
      std::lock_guard<std::mutex> lock(mutex_);
      waiting_.erase(line);
    };
    auto it = handlers_.find(channel);
    if (it == handlers_.end()) {
      // A message on an unknown channel is still answered, so it does not hold up the end-of-input
      // wait.
      reply(nullptr, 0);  // nobody listens on that channel: an empty reply, as the engine gives
      return;
    }
    it->second(message.data(), message.size(), reply);
  }
  bool AllAnswered() {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiting_.empty();
  }

 private:
  std::string Thread() const { return loop_.OnLoop() ? "platform" : "other"; }
  test::PlatformLoop& loop_;
  Output& output_;
  const bool timing_;
  std::map<std::string, flutter::BinaryMessageHandler> handlers_;
  std::mutex mutex_;
  std::set<int> waiting_;
};

class HostPlatform : public plugin::PluginPlatform {
 public:
  HostPlatform(SimMachine& machine, ScaledClock& clock, test::PlatformLoop& loop, flutter_compat::HostRegistrar& core)
      : machine_(machine), clock_(clock), loop_(loop), core_(core) {}
  bool elevated = false;
  ConnectionManager* manager = nullptr;

  bool IsProcessElevated() override { return elevated; }
  bool RequestElevationRestart() override { return false; }
  void DebugOutput(const std::string&) override {}
  std::uint32_t RegisterUiMessage(const std::string&) override { return kUiMessage; }
  // A null window or a zero message is refused. The dispatch is posted to the loop rather than run
  // inline.
  bool PostToTopLevelWindow(void* view_window, std::uint32_t message) override {
    if (view_window == nullptr || message == 0) return false;
    flutter_compat::HostRegistrar* core = &core_;
    loop_.Post([core, message] { core->DispatchTopLevelMessage(nullptr, message, 0, 0); });
    return true;
  }
  std::string PhysicalUplinkFingerprint() override { return GetPhysicalUplinkFingerprint(machine_.os); }
  int TunnelDelayProbe(std::uint16_t port, const std::string& url) override {
    return TunnelSocksDelayProbe(machine_.os, port, url);
  }
  ConnectionManager& Manager() override { return *manager; }
  void RepairAbandonedSession() override { ReplayUndoJournal(machine_.os); }
  bool StartDetached(std::function<void()> work) override {
    workers_.Start(std::move(work));
    return true;
  }
  // Example: NowMs 250 gives (250 + 1000) * 1000000 = 1250000000 ns.
  std::int64_t SteadyNowNs() override { return static_cast<std::int64_t>(clock_.NowMs() + 1000) * 1000000; }
  // The remaining time is cut to whole milliseconds, so 1500000 ns waits 1 ms. The wait ends early
  // when cancel is set and WakeSleepers notifies.
  void SleepUntilNs(std::int64_t instant, const std::atomic<bool>& cancel) override {
    const std::int64_t now = SteadyNowNs();
    if (instant <= now) return;
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    clock_.WaitFor(lock, sleep_wake_, static_cast<std::uint32_t>((instant - now) / 1000000),
                   [&cancel] { return cancel.load(); });
  }
  void WakeSleepers() override {
    std::lock_guard<std::mutex> lock(sleep_mutex_);
    sleep_wake_.notify_all();
  }
  void WaitForWorkers() { workers_.WaitForAll(); }

 private:
  SimMachine& machine_;
  ScaledClock& clock_;
  std::mutex sleep_mutex_;
  std::condition_variable sleep_wake_;
  test::PlatformLoop& loop_;
  flutter_compat::HostRegistrar& core_;
  test::DetachedThreads workers_;
};

// Diagnostics come from many threads (the plugin's lines through standard output, the
// tunnel log, the engines): one writer at a time into `err`.
class LockedBuffer : public std::streambuf {
 public:
  explicit LockedBuffer(std::streambuf* target) : target_(target) {}

 protected:
  // Each put call takes the lock, so text handed over in one call stays in one piece.
  int overflow(int c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    std::lock_guard<std::mutex> lock(mutex_);
    return target_->sputc(static_cast<char>(c));
  }
  std::streamsize xsputn(const char* text, std::streamsize count) override {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_->sputn(text, count);
  }
  int sync() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return target_->pubsync();
  }

 private:
  std::streambuf* target_;
  std::mutex mutex_;
};

// Null before the diagnostics stream exists and after it is gone, and LogToErr then drops
// messages.
std::atomic<std::ostream*> g_err{nullptr};
void LogToErr(const std::string& message) {
  // The line is built into one string first, so it reaches LockedBuffer in a single write.
  if (std::ostream* err = g_err.load()) *err << "log: " + message + "\n";
}

// The plugin writes its lines to standard output: they go to the diagnostics, which
// keeps standard output for the protocol.
class CoutToErr {
 public:
  // The old buffer is put back on destruction, so this must be destroyed before
  // diagnostics_buffer.
  explicit CoutToErr(std::streambuf* err) : saved_(std::cout.rdbuf(err)) {}
  ~CoutToErr() { std::cout.rdbuf(saved_); }

 private:
  std::streambuf* saved_;
};

// Returns an empty string when the setting is valid; "service" defaults to "absent".
std::string CheckSetting(const json& setting) {
  if (!setting.is_object()) return "the first line must be a JSON object";
  const std::string service = setting.value("service", "absent");
  if (service != "absent" && service != "stopped" && service != "running") {
    return "\"service\" must be \"absent\", \"stopped\" or \"running\"";
  }
  for (const char* key : {"service_start_ms", "time_scale"}) {
    if (setting.contains(key) && !IsUnsigned(setting[key])) return std::string("\"") + key + "\" must be a whole number";
  }
  for (const char* key : {"elevated", "timing"}) {
    if (setting.contains(key) && !setting[key].is_boolean()) return std::string("\"") + key + "\" must be true or false";
  }
  if (setting.contains("service_tunnel")) {
    if (!setting["service_tunnel"].is_object()) return "\"service_tunnel\" must be a configuration object";
    if (service != "running") return "\"service_tunnel\" needs \"service\": \"running\"";
  }
  if (setting.contains("machine")) return CheckScenarioMachine(setting["machine"]);
  return std::string();
}

// Xray reads its configuration file first: one it cannot load ends it at once with
// exit code 23 and the loader's reason, `run -test` or not.
SimLaunchPlan XrayPlan(const os::LaunchRequest& request) {
  SimLaunchPlan plan;
  const std::string& line = request.command_line;
  const std::size_t flag = line.find(" -config \"");
  if (line.find("xray.exe") == std::string::npos || flag == std::string::npos) return plan;
  // 10 is the length of ` -config "`: a space, seven characters of -config, a space and the quote.
  const std::size_t begin = flag + 10;
  const std::size_t end = line.find('"', begin);
  if (end == std::string::npos) return plan;
  const std::string file = line.substr(begin, end - begin);
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A file that cannot be opened gets its own message in place of the loader's error.
  const std::string error = in ? XrayLoadError(text.str()) : "open " + file + ": The system cannot find the file specified.";
  if (!error.empty()) {
    plan.stdout_data = "Failed to start: main: failed to load config files: [" + file + "] > " + error + "\n";
    plan.exits_with = 23u;
  } else if (line.find(" run -test ") != std::string::npos) {
    plan.stdout_data = "Configuration OK.\n";
    plan.exits_with = 0u;
  }
  // Other programs, and loadable configs run without -test, get the default plan.
  return plan;
}

void PrepareMachine(SimMachine& machine, ScaledClock& clock, const fs::path& root, const json& layout) {
  machine.os.clock = &clock;
  machine.network.SetClock(&clock);
  machine.paths.exe_dir = root / "app";
  machine.paths.cwd = root / "cwd";
  machine.paths.temp = root / "temp";
  machine.paths.program_data = root / "ProgramData";
  machine.paths.local_app_data = root / "LocalAppData";
  machine.paths.roaming_app_data = root / "RoamingAppData";
  machine.paths.program_files = root / "ProgramFiles";
  // Only these folders are created; the roaming and Program Files paths are just set.
  for (const fs::path& folder : {*machine.paths.exe_dir / "xray", machine.paths.cwd, machine.paths.temp,
                                 machine.paths.program_data, machine.paths.local_app_data}) {
    fs::create_directories(folder);
  }
  // Stub files so checks that the bundled binaries exist succeed.
  for (const char* name : {"xray.exe", "tun2socks.exe", "geoip.dat", "geosite.dat", "wintun.dll"}) {
    std::ofstream(*machine.paths.exe_dir / "xray" / name) << "stub";
  }
  // The layout is built after the stubs exist. Then the launch handler, the tun2socks observers
  // and the stats answers are installed.
  BuildScenarioMachine(layout, machine.paths.exe_dir->string(), machine);
  machine.processes.SetLaunchHandler([](const os::LaunchRequest& request) { return XrayPlan(request); });
  InstallTun2SocksAdapters(machine);
  AnswerStatsQueries(machine);
}

}  // namespace

int RunStrellanHost(std::istream& in, std::ostream& out, std::ostream& err) {
  std::string line;
  if (!std::getline(in, line)) {
    err << "strellan-host: no setting line" << std::endl;
    return 2;
  }
  // Parsed without exceptions, so bad JSON comes back as a discarded value.
  const json setting = json::parse(line, nullptr, false);
  const std::string problem = setting.is_discarded() ? "the first line is not JSON" : CheckSetting(setting);
  if (!problem.empty()) {
    err << "strellan-host: bad setting: " << problem << std::endl;
    return 2;
  }

  // The new stream shares out's buffer as it stands, so replies still reach the real output when
  // out is std::cout.
  std::ostream protocol(out.rdbuf());  // before standard output is turned aside
  LockedBuffer diagnostics_buffer(err.rdbuf());
  std::ostream diagnostics(&diagnostics_buffer);
  CoutToErr cout_to_err(&diagnostics_buffer);
  g_err.store(&diagnostics);
  ScopedTunnelLogRedirect log_redirect(&LogToErr);

  ScaledClock clock(setting.value("time_scale", 1u));
  TempDir dir;
  SimMachine machine;
  PrepareMachine(machine, clock, dir.path(), setting.value("machine", json::object()));

  // The service's engine and the application's run on the same machine.
  ConnectionManager service_engine(std::make_unique<ProxyService>(machine.os),
                                   [&machine] { return std::make_unique<VpnService>(machine.os); });
  SimService service(&service_engine);
  const std::string service_setting = setting.value("service", "absent");
  service.installed = service_setting != "absent";
  // Any value other than "running" starts the service stopped.
  service.state = service_setting == "running" ? ipc::kServiceRunning : ipc::kServiceStopped;
  service.start_pending_queries =
      static_cast<int>((setting.value("service_start_ms", 0u) + kPendingQueryMs - 1) / kPendingQueryMs);
  // Its start takes that long: the client's polls wait on the session's clock.
  service.UseClock(&clock);
  if (setting.contains("service_tunnel")) {
    // An earlier run of the application left it running: it is connected before this one starts.
    // Over the pipe, as this user's application asked for it.
    const std::string error = test::ReplyText(service.Serve(test::Request(2, "0\n" + setting["service_tunnel"].dump())));
    bool connected = error == "OK";
    // Polls every 100 ms of session clock until the engine runs with its tunnel ready. It gives up
    // after 100 polls or as soon as no session is active.
    for (int waited = 0; connected && !(service_engine.IsRunning() && service_engine.IsTunnelReady()); ++waited) {
      connected = waited < 100 && service_engine.IsSessionActive();
      clock.SleepMs(100);
    }
    // diagnostics is local, so g_err is cleared before returning.
    if (!connected) {
      diagnostics << "strellan-host: the service's tunnel did not connect: " << error << std::endl;
      service_engine.Teardown();
      g_err.store(nullptr);
      return 2;
    }
  }
  // The application's IPC client reaches the service through the SimService.
  ipc::VpnIpcClient::UseLink(&service);
  ConnectionManager application_engine(std::make_unique<ProxyService>(machine.os),
                                       [&machine] { return std::make_unique<VpnService>(machine.os); });

  int status = 0;
  {
    Output output(protocol);
    test::PlatformLoop loop;
    HostMessenger messenger(loop, output, setting.value("timing", false));
    flutter_compat::HostRegistrar core(&messenger, reinterpret_cast<HWND>(0x100));
    HostPlatform platform(machine, clock, loop, core);
    platform.elevated = setting.value("elevated", false);
    platform.manager = &application_engine;
    plugin::UsePluginPlatform(&platform);
    // Registration runs on the platform thread, like every message delivery.
    loop.Invoke([&core] { StrellanPluginRegisterWithRegistrar(core.ref()); });

    int number = 1;
    while (std::getline(in, line)) {
      ++number;
      if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
      const json command = json::parse(line, nullptr, false);
      std::vector<std::uint8_t> bytes;
      // Only the scaled clock is advanced; messages already posted keep running meanwhile.
      if (command.is_object() && command.contains("wait_ms") && IsUnsigned(command["wait_ms"])) {
        clock.SleepMs(command["wait_ms"].get<std::uint32_t>());
      } else if (command.is_object() && command.contains("send") && command["send"].is_string() &&
                 command.contains("hex") && command["hex"].is_string() &&
                 FromHex(command["hex"].get<std::string>(), &bytes)) {
        const std::string channel = command["send"].get<std::string>();
        // Registered before posting, so AllAnswered cannot see an empty set before the message is
        // delivered.
        messenger.Expect(number);
        const auto sent = std::chrono::steady_clock::now();
        loop.Post([&messenger, channel, bytes, number, sent] { messenger.Deliver(channel, bytes, number, sent); });
      } else {
        // A bad line ends the input, but the shutdown below still runs, and the exit status
        // becomes 2.
        diagnostics << "strellan-host: line " << number << ": expected {\"send\": CHANNEL, \"hex\": BYTES} or {\"wait_ms\": N}"
            << std::endl;
        status = 2;
        break;
      }
    }
    // Every call gets its answer before the engine shuts down.
    for (int waited = 0; waited < 600 && !messenger.AllAnswered(); ++waited) clock.SleepMs(100);
    loop.Invoke([&core] { core.ShutDown(); });
    platform.WaitForWorkers();
    // Returns only once the loop has run this empty task.
    loop.Invoke([] {});
    plugin::UsePluginPlatform(nullptr);
  }
  // Cleared before the SimService it points to goes out of scope.
  ipc::VpnIpcClient::UseLink(nullptr);
  // The service outlives the application: whether it still runs a session is the last line.
  protocol << json{{"service_session", service_engine.IsSessionActive()}}.dump() << std::endl;
  application_engine.Teardown();
  service_engine.Teardown();
  g_err.store(nullptr);
  return status;
}

}  // namespace varnel::sim
