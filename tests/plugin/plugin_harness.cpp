/*
 * Drives one plugin the way the Dart side does: calls are encoded with the standard codec, posted
 * onto the platform loop, and every reply or event is recorded with its call number and whether it
 * left on the loop thread. The harness owns two connection managers with fake engines, one used by
 * the plugin and one behind the simulated service that the IPC client is pointed at. GatedTunnel
 * lets a test hold tunnel starts inside the engine, and TestPlatform scripts the OS hooks and
 * offers a manual clock for the status timer. A test constructs the harness, calls Register, then
 * Call, Listen or Cancel and reads results with ReplyTo, Transcript or Events; the destructor
 * unblocks gates and sleepers before shutting the plugin down.
 */
#include "tests/plugin/plugin_harness.h"

#include <flutter/method_call.h>
#include <flutter/method_result.h>
#include <flutter/plugin_registrar.h>
#include <flutter/standard_method_codec.h>

#include <sstream>

#include "plugin/core/vpn_ipc_client.h"
#include "varnel_vless_windows/strellan_plugin.h"

namespace varnel::test {
namespace {

using flutter::EncodableValue;

const flutter::StandardMethodCodec& Codec() { return flutter::StandardMethodCodec::GetInstance(); }

// Receives a decoded envelope and keeps it as text, which DescribeEnvelope returns.
class CapturingResult : public flutter::MethodResult<EncodableValue> {
 public:
  std::string text;

 protected:
  void SuccessInternal(const EncodableValue* result) override {
    text = "ok: " + (result != nullptr ? DescribeValue(*result) : std::string("null"));
  }
  void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) override {
    text = "error: " + code + ": " + message;
    // Details are appended only when present and non-null, so `error: BUSY: not now` has no
    // trailing parentheses.
    if (details != nullptr && !details->IsNull()) text += " (" + DescribeValue(*details) + ")";
  }
  void NotImplementedInternal() override { text = "not implemented"; }
};


}  // namespace

// --- TestMessenger ---

void TestMessenger::Record(Received item) const {
  // Sends and replies can come from worker threads as well as the loop, so the list is guarded by
  // the mutex.
  std::lock_guard<std::mutex> lock(mutex_);
  received_.push_back(std::move(item));
}

void TestMessenger::Send(const std::string& channel, const std::uint8_t* message, std::size_t size,
                         flutter::BinaryReply) const {
  Received item;
  item.channel = channel;
  item.bytes.assign(message, message + size);
  // Tests use this flag to check that an event was sent from the platform thread.
  item.on_platform = loop_.OnLoop();
  Record(std::move(item));
}

// No lock here: the handler map is only touched on the platform thread, where Register runs.
void TestMessenger::SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) {
  if (handler) {
    handlers_[channel] = std::move(handler);
  } else {
    handlers_.erase(channel);
  }
}

bool TestMessenger::HasHandler(const std::string& channel) {
  bool has = false;
  // Reads the map on the loop thread and returns what was seen there.
  loop_.Invoke([&] { has = handlers_.count(channel) != 0; });
  return has;
}

void TestMessenger::Deliver(const std::string& channel, const Bytes& message, int to) {
  // Channel and bytes are copied into the task, since it runs after the caller's values may be
  // gone.
  loop_.Post([this, channel, message, to] {
    auto it = handlers_.find(channel);
    // With no handler on the channel, an empty reply is recorded, which describes as "not
    // implemented".
    if (it == handlers_.end()) {
      Received item;
      item.reply = true;
      item.channel = channel;
      item.to = to;
      item.on_platform = true;
      Record(std::move(item));
      return;
    }
    // The reply callback may run later and on another thread; it records the call number and where
    // it ran.
    it->second(message.data(), message.size(), [this, channel, to](const std::uint8_t* reply, std::size_t size) {
      Received item;
      item.reply = true;
      item.channel = channel;
      item.to = to;
      // A null reply pointer leaves the bytes empty.
      if (reply != nullptr) item.bytes.assign(reply, reply + size);
      item.on_platform = loop_.OnLoop();
      Record(std::move(item));
    });
  });
}

// Returns a copy taken under the lock, so callers can scan it while others keep recording.
std::vector<Received> TestMessenger::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

// --- GatedTunnel ---

std::string GatedTunnel::Start(const std::string& config) {
  {
    std::unique_lock<std::mutex> lock(gate_mutex_);
    // Counting and notifying first lets WaitUntilHeld see that a start has reached the gate.
    ++waiting_;
    gate_.notify_all();
    // Passes while the gate is open or a pass is available; e.g. after Hold, two starts waiting
    // and one ReleaseOne, one start takes the pass and the other stays held.
    gate_.wait(lock, [this] { return !holding_ || passes_ > 0; });
    // A pass is used up only while holding; starts let through by Release leave passes untouched.
    if (holding_) --passes_;
    --waiting_;
  }
  // The real start runs outside the gate lock, so a held start does not block Release or other
  // starts.
  return FakeTunnel::Start(config);
}

void GatedTunnel::Hold() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  holding_ = true;
}

void GatedTunnel::ReleaseOne() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  ++passes_;
  gate_.notify_all();
}

void GatedTunnel::Release() {
  std::lock_guard<std::mutex> lock(gate_mutex_);
  holding_ = false;
  gate_.notify_all();
}

bool GatedTunnel::WaitUntilHeld() {
  std::unique_lock<std::mutex> lock(gate_mutex_);
  // False if no start reaches the gate within five seconds.
  return gate_.wait_for(lock, std::chrono::seconds(5), [this] { return waiting_ > 0; });
}

// --- TestPlatform ---

bool TestPlatform::RequestElevationRestart() {
  // Counts only relaunches that are reported as working.
  if (!relaunch_works) return false;
  ++relaunches;
  return true;
}

void TestPlatform::DebugOutput(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  debug_lines_.push_back(text);
}

std::vector<std::string> TestPlatform::debug_lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return debug_lines_;
}

std::uint32_t TestPlatform::RegisterUiMessage(const std::string& name) {
  registered_names.push_back(name);
  // Zero stands for a failed registration, which PostToTopLevelWindow refuses.
  return message_registers ? kUiMessage : 0;
}

bool TestPlatform::PostToTopLevelWindow(void* view_window, std::uint32_t message) {
  if (view_window == nullptr || message == 0) return false;
  flutter_compat::HostRegistrar* target = core;
  // The message is dispatched to the registrar on the platform loop, as a top-level message to the
  // fixed root window with zero parameters.
  loop_.Post([target, message] { target->DispatchTopLevelMessage(kRootWindow, message, 0, 0); });
  return true;
}

int TestPlatform::TunnelDelayProbe(std::uint16_t socks_port, const std::string&) {
  probed_port = socks_port;
  return probe_result;
}

bool TestPlatform::StartDetached(std::function<void()> work) {
  // Setting `threads_refused` makes every worker start fail.
  if (threads_refused) return false;
  workers.Start(std::move(work));
  return true;
}

void TestPlatform::UseManualClock() {
  std::lock_guard<std::mutex> lock(mutex_);
  manual_ = true;
}

void TestPlatform::Advance(std::int64_t ns) {
  std::lock_guard<std::mutex> lock(mutex_);
  manual_now_ += ns;
  clock_cv_.notify_all();
}

bool TestPlatform::WaitForSleeps(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  return clock_cv_.wait_for(lock, std::chrono::seconds(5), [&] { return sleeps_ >= count; });
}

bool TestPlatform::Tick() {
  // E.g. with 4 sleeps so far, moves the clock one second and waits for the fifth: the timer woke,
  // ran its tick and slept again.
  const int before = sleeps();
  Advance(1000000000);
  return WaitForSleeps(before + 1);
}

int TestPlatform::sleeps() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return sleeps_;
}

void TestPlatform::FreeSleepers() {
  std::lock_guard<std::mutex> lock(mutex_);
  free_ = true;
  clock_cv_.notify_all();
}

std::int64_t TestPlatform::SteadyNowNs() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The manual clock starts at the same 1e12 ns base as the scaled real clock.
    if (manual_) return manual_now_;
  }
  const auto real = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - origin_);
  // Real time is sped up by `time_scale`: with 100, 10 ms of real time reads as one second.
  return 1000000000000LL + real.count() * static_cast<std::int64_t>(time_scale);
}

void TestPlatform::SleepUntilNs(std::int64_t instant, const std::atomic<bool>& cancel) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (manual_) {
    // A sleep is counted as it begins and announced, so WaitForSleeps can see the timer is parked.
    ++sleeps_;
    clock_cv_.notify_all();
    // Ends when freed for shutdown, when the clock has been advanced to `instant`, or on cancel.
    clock_cv_.wait(lock, [&] { return free_ || manual_now_ >= instant || cancel.load(); });
    return;
  }
  // SteadyNowNs takes the same non-recursive mutex, so it must be released first.
  lock.unlock();
  const std::int64_t now = SteadyNowNs();
  if (instant <= now) return;
  lock.lock();
  // The remaining scaled time is divided back into real time; setting cancel wakes it early only
  // once someone notifies, as WakeSleepers does.
  clock_cv_.wait_for(lock, std::chrono::nanoseconds((instant - now) / time_scale), [&] { return cancel.load(); });
}

void TestPlatform::WakeSleepers() {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_cv_.notify_all();
}

// --- PluginHarness ---

PluginHarness::PluginHarness(HarnessOptions options) {
  auto proxy_engine = std::make_unique<FakeProxy>();
  auto tunnel_engine = std::make_unique<GatedTunnel>();
  // Raw pointers are taken before ownership moves into the manager; they stay valid until the
  // managers are reset at the end of the destructor.
  proxy = proxy_engine.get();
  tunnel = tunnel_engine.get();
  manager = std::make_unique<ConnectionManager>(std::move(proxy_engine), std::move(tunnel_engine));
  auto service_proxy_engine = std::make_unique<FakeProxy>();
  auto service_tunnel_engine = std::make_unique<GatedTunnel>();
  service_proxy = service_proxy_engine.get();
  service_tunnel = service_tunnel_engine.get();
  service_manager =
      std::make_unique<ConnectionManager>(std::move(service_proxy_engine), std::move(service_tunnel_engine));
  service = std::make_unique<sim::SimService>(service_manager.get());
  service->installed = options.service != ServiceSetting::kAbsent;
  service->state = options.service == ServiceSetting::kRunning ? ipc::kServiceRunning : ipc::kServiceStopped;
  // The plugin's IPC client now talks to the simulated service instead of a real one.
  ipc::VpnIpcClient::UseLink(service.get());

  platform.elevated = options.elevated;
  platform.manager = manager.get();
  core = std::make_unique<flutter_compat::HostRegistrar>(
      &messenger, options.with_view ? reinterpret_cast<HWND>(0x100) : nullptr);
  platform.core = core.get();
  plugin::UsePluginPlatform(&platform);
}

PluginHarness::~PluginHarness() {
  // Sleepers and both gates are released first, so no worker stays blocked while the plugin shuts
  // down.
  platform.FreeSleepers();
  tunnel->Release();
  service_tunnel->Release();
  Shutdown();
  // Waits for the plugin's workers, then drains the loop, before the platform, link and managers
  // they used are taken away.
  platform.workers.WaitForAll();
  loop.Invoke([] {});
  plugin::UsePluginPlatform(nullptr);
  ipc::VpnIpcClient::UseLink(nullptr);
  manager.reset();
  service_manager.reset();
}

void PluginHarness::Register() {
  // Registration runs on the platform thread, where the messenger's handler map may be changed.
  loop.Invoke([this] { StrellanPluginRegisterWithRegistrar(core->ref()); });
  registered_ = true;
}

void PluginHarness::Shutdown() {
  // Only the first call acts, so an explicit Shutdown followed by the destructor is fine.
  if (!registered_) return;
  registered_ = false;
  loop.Invoke([] { flutter::PluginRegistrarManager::GetInstance()->Reset(); });
}

int PluginHarness::Call(const std::string& method, EncodableValue arguments) {
  // One counter serves Call, Listen and Cancel, starting at 1, so each number names one delivery
  // and its reply.
  const int number = next_call_++;
  messenger.Deliver("strellan", EncodeCall(method, arguments), number);
  return number;
}

int PluginHarness::Listen() {
  const int number = next_call_++;
  messenger.Deliver("strellan/status", EncodeCall("listen", EncodableValue()), number);
  return number;
}

int PluginHarness::Cancel() {
  const int number = next_call_++;
  messenger.Deliver("strellan/status", EncodeCall("cancel", EncodableValue()), number);
  return number;
}

bool PluginHarness::WaitFor(const std::function<bool(const std::vector<Received>&)>& done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // Polls every millisecond, then checks once more after the deadline.
  while (std::chrono::steady_clock::now() < deadline) {
    if (done(messenger.received())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done(messenger.received());
}

std::string PluginHarness::ReplyTo(int to, int timeout_ms) {
  // Stays "no reply" if nothing arrives in time; otherwise the first reply for `to` is described.
  std::string text = "no reply";
  WaitFor(
      [&](const std::vector<Received>& all) {
        for (const Received& item : all) {
          if (item.reply && item.to == to) {
            text = DescribeEnvelope(item.bytes);
            return true;
          }
        }
        return false;
      },
      timeout_ms);
  return text;
}

std::vector<std::string> PluginHarness::Transcript() const {
  std::vector<std::string> lines;
  for (const Received& item : messenger.received()) {
    if (item.reply) {
      // Replies to listen and cancel on the status channel are left out; their events still
      // appear.
      if (item.channel == "strellan") lines.push_back("reply " + std::to_string(item.to) + ": " + DescribeEnvelope(item.bytes));
    } else {
      lines.push_back("event: " + DescribeEnvelope(item.bytes));
    }
  }
  return lines;
}

std::vector<std::string> PluginHarness::Events() const {
  std::vector<std::string> lines;
  for (const Received& item : messenger.received()) {
    if (!item.reply) lines.push_back(DescribeEnvelope(item.bytes).substr(4));  // without "ok: "
  }
  return lines;
}

void PluginHarness::Settle() {
  // Three empty round trips let work that queued further work on the loop run as well.
  for (int i = 0; i < 3; ++i) loop.Invoke([] {});
}

// --- descriptions ---

std::string DescribeValue(const EncodableValue& value) {
  if (value.IsNull()) return "null";
  if (const auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<std::int32_t>(&value)) return std::to_string(*i);
  // A suffix tells 64-bit integers from 32-bit ones: 5 prints as `5`, a 64-bit 5 as `5L`.
  if (const auto* l = std::get_if<std::int64_t>(&value)) return std::to_string(*l) + "L";
  if (const auto* s = std::get_if<std::string>(&value)) return "\"" + *s + "\"";
  if (const auto* list = std::get_if<flutter::EncodableList>(&value)) {
    std::string text = "[";
    for (std::size_t i = 0; i < list->size(); ++i) text += (i ? ", " : "") + DescribeValue((*list)[i]);
    return text + "]";
  }
  if (const auto* map = std::get_if<flutter::EncodableMap>(&value)) {
    std::string text = "{";
    bool first = true;
    for (const auto& [key, member] : *map) {
      text += (first ? "" : ", ") + DescribeValue(key) + ": " + DescribeValue(member);
      first = false;
    }
    return text + "}";
  }
  // Types with no case above, such as doubles, print as `?`.
  return "?";
}

std::string DescribeEnvelope(const Bytes& bytes) {
  // An empty envelope is how NotImplemented and end of stream arrive, and it is not handed to the
  // codec.
  if (bytes.empty()) return "not implemented";
  CapturingResult result;
  // Bytes the codec cannot read as a reply become "undecodable".
  if (!Codec().DecodeAndProcessResponseEnvelope(bytes.data(), bytes.size(), &result)) return "undecodable";
  return result.text;
}

Bytes EncodeCall(const std::string& method, const EncodableValue& arguments) {
  return *Codec().EncodeMethodCall(
      flutter::MethodCall<EncodableValue>(method, std::make_unique<EncodableValue>(arguments)));
}

EncodableValue Map(std::initializer_list<std::pair<const char*, EncodableValue>> members) {
  flutter::EncodableMap map;
  // A repeated key keeps its last value: `Map({{"a", 1}, {"a", 2}})` holds only `"a": 2`.
  for (const auto& [key, value] : members) map[EncodableValue(key)] = value;
  return EncodableValue(map);
}

}  // namespace varnel::test
