#pragma once
// One StrellanPlugin on our client wrapper, spoken to the way the Dart side speaks: a
// platform thread with a message loop, a messenger that records every reply and event
// with the thread it left on, scripted engines in this process, and the tunnel service
// behind the client's seam.
#include <compat_engine.h>
#include <flutter/encodable_value.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/connection_manager.h"
#include "plugin/core/plugin_platform.h"
#include "tests/sim/sim_service.h"
#include "tests/support/detached_threads.h"
#include "tests/support/platform_loop.h"
#include "tests/tunnel/fake_engines.h"

namespace varnel::test {

using Bytes = std::vector<std::uint8_t>;

// What the Dart side received.
struct Received {
  bool reply = false;  // else an event
  std::string channel;
  int to = 0;          // the call's number, for replies
  Bytes bytes;
  bool on_platform = false;
};

class TestMessenger : public flutter::BinaryMessenger {
 public:
  explicit TestMessenger(PlatformLoop& loop) : loop_(loop) {}
  void Send(const std::string& channel, const std::uint8_t* message, std::size_t size,
            flutter::BinaryReply reply) const override;
  void SetMessageHandler(const std::string& channel, flutter::BinaryMessageHandler handler) override;
  // Delivers a message on the platform thread, as call number `to`.
  void Deliver(const std::string& channel, const Bytes& message, int to);
  std::vector<Received> received() const;
  bool HasHandler(const std::string& channel);

 private:
  void Record(Received item) const;
  PlatformLoop& loop_;
  mutable std::mutex mutex_;
  mutable std::vector<Received> received_;
  std::map<std::string, flutter::BinaryMessageHandler> handlers_;  // platform thread only
};

// A tunnel engine whose starts can be held inside the engine.
class GatedTunnel : public FakeTunnel {
 public:
  std::string Start(const std::string& config) override;
  void Hold();
  // Lets one held start through; the gate stays closed behind it.
  void ReleaseOne();
  void Release();
  // Waits until a start is held at the gate.
  bool WaitUntilHeld();

 private:
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool holding_ = false;
  int waiting_ = 0;
  int passes_ = 0;
};

class TestPlatform : public plugin::PluginPlatform {
 public:
  explicit TestPlatform(PlatformLoop& loop) : loop_(loop) {}
  std::atomic<bool> elevated{true};
  std::atomic<bool> relaunch_works{false};
  std::atomic<int> relaunches{0};
  std::atomic<bool> message_registers{true};
  std::atomic<bool> threads_refused{false};
  std::atomic<int> probe_result{55};
  std::atomic<int> probed_port{0};
  std::string fingerprint = "192.168.1.1|7";
  ConnectionManager* manager = nullptr;
  flutter_compat::HostRegistrar* core = nullptr;
  std::uint32_t time_scale = 100;
  std::vector<std::string> debug_lines() const;

  static constexpr std::uint32_t kUiMessage = 0xC0DE;
  static inline HWND const kRootWindow = reinterpret_cast<HWND>(0x500);

  bool IsProcessElevated() override { return elevated; }
  bool RequestElevationRestart() override;
  void DebugOutput(const std::string& text) override;
  std::uint32_t RegisterUiMessage(const std::string& name) override;
  bool PostToTopLevelWindow(void* view_window, std::uint32_t message) override;
  std::string PhysicalUplinkFingerprint() override { return fingerprint; }
  int TunnelDelayProbe(std::uint16_t socks_port, const std::string& url) override;
  ConnectionManager& Manager() override { return *manager; }
  void RepairAbandonedSession() override { repairs.fetch_add(1); }
  std::atomic<int> repairs{0};
  bool StartDetached(std::function<void()> work) override;
  std::int64_t SteadyNowNs() override;
  void SleepUntilNs(std::int64_t instant, const std::atomic<bool>& cancel) override;
  void WakeSleepers() override;
  std::vector<std::string> registered_names;
  DetachedThreads workers;  // the plugin's workers, which the harness outlives

  // A clock the test moves: the status timer's sleeps end only when it is advanced.
  void UseManualClock();
  void Advance(std::int64_t ns);
  // Waits until the status timer has gone to sleep `count` times in all (each tick ends
  // in a sleep); false after five seconds.
  bool WaitForSleeps(int count);
  // Advances one second and waits for the tick it lets run.
  bool Tick();
  int sleeps() const;
  // Ends every manual sleep for good (shutdown).
  void FreeSleepers();

 private:
  PlatformLoop& loop_;
  mutable std::mutex mutex_;
  std::vector<std::string> debug_lines_;
  const std::chrono::steady_clock::time_point origin_ = std::chrono::steady_clock::now();
  mutable std::condition_variable clock_cv_;
  bool manual_ = false;
  bool free_ = false;
  std::int64_t manual_now_ = 1000000000000LL;
  int sleeps_ = 0;
};

enum class ServiceSetting { kAbsent, kStopped, kRunning };

struct HarnessOptions {
  ServiceSetting service = ServiceSetting::kAbsent;
  bool elevated = true;
  bool with_view = true;
};

class PluginHarness {
 public:
  explicit PluginHarness(HarnessOptions options = {});
  ~PluginHarness();

  void Register();
  // Destroys the plugin as the engine's shutdown does (on the platform thread).
  void Shutdown();
  // Sends a method call on "strellan" as Dart encodes it; returns its number.
  int Call(const std::string& method, flutter::EncodableValue arguments = flutter::EncodableValue());
  int Listen();
  int Cancel();
  // Waits until `done` holds for what has been received (at most `timeout_ms`).
  bool WaitFor(const std::function<bool(const std::vector<Received>&)>& done, int timeout_ms = 5000);
  // Waits for the reply to call `to` and describes it.
  std::string ReplyTo(int to, int timeout_ms = 5000);
  // Everything received, described in order: "reply N: ..." and "event: ...".
  std::vector<std::string> Transcript() const;
  std::vector<std::string> Events() const;  // the event descriptions only
  // Lets the platform thread finish what is queued.
  void Settle();

  PlatformLoop loop;
  TestMessenger messenger{loop};
  std::unique_ptr<flutter_compat::HostRegistrar> core;
  TestPlatform platform{loop};
  FakeProxy* proxy = nullptr;
  GatedTunnel* tunnel = nullptr;
  std::unique_ptr<ConnectionManager> manager;
  // The service's own engine and the service itself.
  FakeProxy* service_proxy = nullptr;
  GatedTunnel* service_tunnel = nullptr;
  std::unique_ptr<ConnectionManager> service_manager;
  std::unique_ptr<sim::SimService> service;

 private:
  int next_call_ = 1;
  bool registered_ = false;
};

// "ok: <value>", "error: CODE: message", "not implemented", or for events the value.
std::string DescribeEnvelope(const Bytes& bytes);
std::string DescribeValue(const flutter::EncodableValue& value);
Bytes EncodeCall(const std::string& method, const flutter::EncodableValue& arguments);
flutter::EncodableValue Map(std::initializer_list<std::pair<const char*, flutter::EncodableValue>> members);

}  // namespace varnel::test
