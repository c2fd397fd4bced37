/*
 * Exercises ConnectionManager, which sends each start to a proxy engine or a tunnel engine by
 * mode, rejects config text that fails a leading-character check, and answers status, traffic and
 * delay queries from the engine of the last accepted start. The fixture gives the manager fake
 * engines but keeps raw pointers to them, so tests can read their counters and set their results.
 * It also installs an exit handler that counts calls and records the calling thread. Further tests
 * cover missing engines, a tunnel engine built on demand by a factory, concurrent callers, handler
 * swaps while sessions end, a teardown that must wait for an in-flight probe, and the process-wide
 * instance.
 */
#include "engine/connection_manager.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "tests/tunnel/fake_engines.h"

namespace {

using varnel::ConnectionManager;
using varnel::test::FakeProxy;
using varnel::test::FakeTunnel;

// Exact text a rejected config produces, both in the error out-parameter and, with a trailing
// newline, on stderr.
constexpr char kInvalid[] = "Invalid VPN configuration. The server config could not be parsed.";

class ConnectionManagerTest : public ::testing::Test {
 protected:
  // The manager takes ownership of both fakes; proxy_ and tunnel_ are non-owning views into them
  // and are only meaningful while manager_ still holds its engines.
  ConnectionManagerTest() {
    auto proxy = std::make_unique<FakeProxy>();
    auto tunnel = std::make_unique<FakeTunnel>();
    // The raw pointers must be taken before the std::move calls below, which leave the unique_ptrs
    // empty.
    proxy_ = proxy.get();
    tunnel_ = tunnel.get();
    manager_ = std::make_unique<ConnectionManager>(std::move(proxy), std::move(tunnel));
    // The handler captures this, so it must not outlive the fixture; it may run on the tunnel's
    // worker thread, which is why exits_ is atomic.
    manager_->SetUnexpectedExitHandler([this] {
      ++exits_;
      exit_thread_ = std::this_thread::get_id();
    });
  }

  // Wraps Start so each test can compare the exact stderr output of one start; error may stay
  // null, so Start must tolerate having no out-parameter.
  bool Start(const std::string& text, bool proxy_only, std::string* error = nullptr) {
    testing::internal::CaptureStderr();
    const bool ok = manager_->Start(text, proxy_only, error);
    stderr_ = testing::internal::GetCapturedStderr();
    return ok;
  }

  FakeProxy* proxy_;
  FakeTunnel* tunnel_;
  std::unique_ptr<ConnectionManager> manager_;
  std::atomic<int> exits_{0};
  // Written by the handler on whatever thread runs it; tests read it only after joining that
  // thread.
  std::thread::id exit_thread_;
  std::string stderr_;
};

// One config text and whether Start is expected to accept it.
struct TextCase {
  const char* text;
  bool accepted;
};

class ConfigTextTest : public ConnectionManagerTest, public ::testing::WithParamInterface<TextCase> {};

TEST_P(ConfigTextTest, FirstNonBlankCharacterDecides) {
  const TextCase c = GetParam();
  // A live session first, so the test can show that even a rejected text stops the running engine.
  ASSERT_TRUE(Start("{\"first\": 1}", false));  // a session that a bad text must still end
  const int stops_before = tunnel_->stops;

  // Sentinel value: an accepted start must leave the out-parameter exactly as it found it.
  std::string error = "untouched";
  const bool ok = Start(c.text, false, &error);

  EXPECT_EQ(ok, c.accepted);
  // The stop count rises in both branches, so stopping the old session happens before the text is
  // judged.
  EXPECT_GT(tunnel_->stops, stops_before);
  if (c.accepted) {
    EXPECT_EQ(error, "untouched");
    // The engine receives the text unchanged, leading whitespace included.
    EXPECT_EQ(tunnel_->configs.back(), c.text);  // untrimmed
    EXPECT_TRUE(manager_->IsSessionActive());
  } else {
    EXPECT_EQ(error, kInvalid);
    EXPECT_EQ(stderr_, std::string(kInvalid) + "\n");
    EXPECT_FALSE(manager_->IsSessionActive());
  }
}

// Space, tab, CR and LF before the opening brace or bracket are skipped; a vertical tab or any
// other leading bytes are not, so those texts are rejected like empty or non-JSON ones.
INSTANTIATE_TEST_SUITE_P(
    Texts, ConfigTextTest,
    ::testing::Values(TextCase{"{}", true}, TextCase{" \t\r\n{\"a\":1}", true}, TextCase{"[1]", true},
                      TextCase{"", false}, TextCase{" \t\r\n ", false},
                      TextCase{"vless://uuid@host:443", false}, TextCase{"\v{}", false},
                      TextCase{"\xef\xbb\xbf{}", false}));

// A rejected text ends the proxy session but does not switch the remembered mode to tunnel.
TEST_F(ConnectionManagerTest, InvalidTextKeepsTheRememberedMode) {
  ASSERT_TRUE(Start("{}", true));
  EXPECT_FALSE(Start("nope", false));
  EXPECT_EQ(proxy_->stops, 1);  // the proxy session was ended
  EXPECT_EQ(tunnel_->starts, 0);
  // Still proxy mode: status answers for the proxy engine.
  tunnel_->adapter_listed = true;
  // In proxy mode IsTunnelReady is false even though the fake tunnel reports its adapter as
  // listed.
  EXPECT_FALSE(manager_->IsTunnelReady());
  std::uint64_t up = 0, down = 0;
  manager_->GetTrafficStats(&up, &down);
  // 100 is the upload figure the fake proxy reports, so the traffic stats still come from the
  // proxy engine.
  EXPECT_EQ(up, 100u);
}

TEST_F(ConnectionManagerTest, StatusFollowsTheModeOfTheLastAcceptedStart) {
  // Before any start: tunnel mode.
  tunnel_->adapter_listed = true;
  // With no start yet, the manager is in tunnel mode, so readiness follows the tunnel's
  // adapter_listed flag.
  EXPECT_TRUE(manager_->IsTunnelReady());
  EXPECT_FALSE(manager_->IsRunning());

  ASSERT_TRUE(Start("{}", false));
  EXPECT_EQ(stderr_, "Starting VPN mode with Tun2Socks...\n");
  EXPECT_TRUE(manager_->IsSessionActive());
  // An accepted tunnel start makes the session active, but IsRunning waits for the tunnel engine
  // to report connected.
  EXPECT_FALSE(manager_->IsRunning());  // accepted, not yet connected
  tunnel_->connected = true;
  EXPECT_TRUE(manager_->IsRunning());
  std::uint64_t up = 0, down = 0;
  manager_->GetTrafficStats(&up, &down);
  EXPECT_EQ(up, 11u);
  EXPECT_EQ(down, 22u);
  EXPECT_EQ(manager_->MeasureConnectedDelay("http://x"), 42);
  // MeasureConnectedDelay follows the mode (42 from the tunnel here, 7 from the proxy below),
  // while MeasureServerDelay always goes to the proxy engine.
  EXPECT_EQ(manager_->MeasureServerDelay("{}", "http://x"), 8);  // proxy engine in any mode

  ASSERT_TRUE(Start("{}", true));
  // Switching to proxy mode stopped the tunnel engine again.
  EXPECT_EQ(tunnel_->stops, 2);  // the tunnel session was replaced
  EXPECT_FALSE(manager_->IsTunnelReady());
  EXPECT_TRUE(manager_->IsRunning());
  EXPECT_EQ(manager_->MeasureConnectedDelay("http://x"), 7);
  // After Stop the mode is still proxy, so IsTunnelReady stays false and the engines remain to
  // answer GetCoreVersion.
  manager_->Stop();
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_FALSE(manager_->IsTunnelReady());
  EXPECT_EQ(manager_->GetCoreVersion(), "1.8.24");
}

TEST_F(ConnectionManagerTest, EngineFailuresAreReported) {
  std::string error;
  // A proxy start failure maps to one fixed message rather than to anything from the engine.
  proxy_->start_result = false;
  EXPECT_FALSE(Start("{}", true, &error));
  EXPECT_EQ(error, "Could not start proxy mode. Ensure xray.exe is in the xray folder next to varnel.exe.");
  EXPECT_FALSE(manager_->IsSessionActive());

  // A non-empty start_result makes the fake tunnel fail; its text is passed through verbatim and
  // also printed after the start banner.
  tunnel_->start_result = "wintun.dll missing in the xray folder next to varnel.exe.";
  EXPECT_FALSE(Start("{}", false, &error));
  EXPECT_EQ(error, tunnel_->start_result);
  EXPECT_EQ(stderr_, "Starting VPN mode with Tun2Socks...\n" + tunnel_->start_result + "\n");
  EXPECT_FALSE(manager_->IsSessionActive());
}

// With both engines absent, each start fails with a per-mode message and each query returns a
// neutral value instead of crashing.
TEST(ConnectionManagerNullEngines, EveryOperationToleratesMissingEngines) {
  // The explicitly typed second argument selects the constructor that takes an engine rather than
  // the one that takes a factory.
  ConnectionManager manager(nullptr, std::unique_ptr<varnel::TunnelEngine>());
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager.Start("{}", true, &error));
  EXPECT_EQ(error, "Proxy service is unavailable.");
  EXPECT_FALSE(manager.Start("{}", false, &error));
  EXPECT_EQ(error, "VPN service is unavailable.");
  testing::internal::GetCapturedStderr();
  manager.Stop();
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_FALSE(manager.IsTunnelReady());
  // Both outputs are preset to 5, so the zero sum proves GetTrafficStats writes them rather than
  // leaving them alone.
  std::uint64_t up = 5, down = 5;
  manager.GetTrafficStats(&up, &down);
  EXPECT_EQ(up + down, 0u);
  EXPECT_EQ(manager.MeasureConnectedDelay("u"), -1);
  EXPECT_EQ(manager.MeasureServerDelay("{}", "u"), -1);
  EXPECT_EQ(manager.GetCoreVersion(), "Unknown");
}

// A session ending by itself clears IsSessionActive and reports to the handler from the worker
// thread; JoinWorker makes sure the handler has already run.
TEST_F(ConnectionManagerTest, EndOfATunnelSessionClearsTheFlagAndRunsTheHandlerOnTheWorker) {
  ASSERT_TRUE(Start("{}", false));
  tunnel_->EndSession();
  tunnel_->JoinWorker();
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_EQ(exits_, 1);
  EXPECT_NE(exit_thread_, std::this_thread::get_id());
}

// Replacing a session and stopping one each report one end; a Stop with no session still reaches
// the engine but reports nothing.
TEST_F(ConnectionManagerTest, StopRunsTheHandlerOncePerSessionWithoutDeadlock) {
  ASSERT_TRUE(Start("{}", false));
  ASSERT_TRUE(Start("{}", false));  // replaces the first session
  manager_->Stop();
  EXPECT_EQ(exits_, 2);
  manager_->Stop();  // no session: the engine is still told to stop
  EXPECT_EQ(exits_, 2);
  EXPECT_EQ(tunnel_->stops, 5);
}

// A null handler is accepted; sessions still end, just unreported.
TEST_F(ConnectionManagerTest, EmptyHandlerMeansTheEndIsNotReported) {
  manager_->SetUnexpectedExitHandler(nullptr);
  ASSERT_TRUE(Start("{}", false));
  manager_->Stop();
  EXPECT_EQ(exits_, 0);
  EXPECT_FALSE(manager_->IsSessionActive());
}

// Only tunnel sessions reach the unexpected-exit handler.
TEST_F(ConnectionManagerTest, ProxySessionsNeverRunTheHandler) {
  ASSERT_TRUE(Start("{}", true));
  manager_->Stop();
  EXPECT_EQ(exits_, 0);
}

// Teardown ends the live tunnel session, with one handler call, and leaves no engine to answer
// GetCoreVersion.
TEST_F(ConnectionManagerTest, TeardownStopsAndReleasesTheEngines) {
  ASSERT_TRUE(Start("{}", false));
  manager_->Teardown();
  EXPECT_EQ(exits_, 1);
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_FALSE(manager_->IsTunnelReady());
  EXPECT_EQ(manager_->GetCoreVersion(), "Unknown");
  // A second Teardown must be harmless because destruction runs it again.
  manager_->Teardown();  // the destructor runs it again
}

// Shutdown ends the session and runs the tunnel's final cleanup exactly once, but unlike Teardown
// it keeps the engines.
TEST_F(ConnectionManagerTest, ServiceShutdownClearsTheSessionAndRunsFinalCleanup) {
  ASSERT_TRUE(Start("{}", false));
  tunnel_->connected = true;
  manager_->Shutdown();
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_FALSE(manager_->IsRunning());
  EXPECT_EQ(tunnel_->final_cleanups, 1);
  // The engines stay: the exit-time teardown still has them to stop.
  EXPECT_EQ(manager_->GetCoreVersion(), "1.8.24");
}

// Three threads mix stops, proxy starts and tunnel starts while a poller calls every status
// method, so any data race shows up under a thread sanitizer.
TEST_F(ConnectionManagerTest, ConcurrentStartsStopsAndStatusCalls) {
  testing::internal::CaptureStderr();
  std::atomic<bool> done{false};
  // Polls until done is set, which happens only after every caller has joined.
  std::thread poller([&] {
    std::uint64_t up = 0, down = 0;
    while (!done) {
      manager_->IsSessionActive();
      manager_->IsRunning();
      manager_->IsTunnelReady();
      manager_->GetTrafficStats(&up, &down);
      manager_->GetCoreVersion();
    }
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 3; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 30; ++i) {
        // The pattern (i + t) % 3 gives each thread ten stops, ten proxy starts and ten tunnel
        // starts; for example, t = 2, i = 2 gives 1, a proxy start.
        if ((i + t) % 3 == 0) {
          manager_->Stop();
        } else {
          manager_->Start("{}", (i + t) % 3 == 1);
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  testing::internal::GetCapturedStderr();
  done = true;
  poller.join();
  // A final Stop, so the check below does not depend on which caller happened to finish last.
  manager_->Stop();
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_GT(tunnel_->starts.load(), 0);
  EXPECT_GT(proxy_->starts.load(), 0);
}

// With a factory, the tunnel engine is built on the first tunnel start and then reused.
TEST(ConnectionManagerLazyTunnel, TheTunnelEngineIsMadeByTheFirstTunnelStartOnly) {
  int made = 0;
  FakeTunnel* tunnel = nullptr;
  std::atomic<int> exits{0};
  ConnectionManager manager(std::make_unique<FakeProxy>(), [&] {
    ++made;
    auto engine = std::make_unique<FakeTunnel>();
    tunnel = engine.get();
    return engine;
  });
  manager.SetUnexpectedExitHandler([&] { ++exits; });
  testing::internal::CaptureStderr();
  // Status, delays, proxy sessions and stops leave it unmade.
  EXPECT_FALSE(manager.IsRunning());
  EXPECT_FALSE(manager.IsTunnelReady());
  EXPECT_EQ(manager.MeasureConnectedDelay("u"), -1);
  EXPECT_TRUE(manager.Start("{}", true));
  manager.Stop();
  // Shutdown, like the calls before it, must not build the tunnel engine.
  manager.Shutdown();
  EXPECT_EQ(made, 0);
  EXPECT_TRUE(manager.Start("{}", false));
  EXPECT_TRUE(manager.Start("{}", false));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(made, 1);
  ASSERT_NE(tunnel, nullptr);
  // Both tunnel starts went to the single engine the factory built.
  EXPECT_EQ(tunnel->starts, 2);
  manager.Stop();
  // Two ends: one from the replacing start and one from Stop.
  EXPECT_EQ(exits, 2);  // the made engine's sessions reach the handler
}

TEST(ConnectionManagerLazyTunnel, AFactoryWithoutAnEngineReportsTheTunnelUnavailable) {
  // A factory that yields no engine makes a tunnel start fail with the same unavailable message as
  // a missing engine.
  ConnectionManager manager(nullptr, [] { return std::unique_ptr<varnel::TunnelEngine>(); });
  std::string error;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(manager.Start("{}", false, &error));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(error, "VPN service is unavailable.");
}

// The test only requires that this finishes with no session left; racing handler swaps against
// session ends must not crash or deadlock.
TEST_F(ConnectionManagerTest, SwappingTheHandlerWhileSessionsEndIsSafe) {
  // The plugin removes its handler at shutdown while a session may be ending.
  ASSERT_TRUE(Start("{}", false));
  std::atomic<bool> done{false};
  std::thread swapper([&] {
    for (int i = 0; !done; ++i) {
      // Even iterations install an empty std::function and odd ones install a counting handler.
      manager_->SetUnexpectedExitHandler(i % 2 == 0 ? std::function<void()>() : [this] { ++exits_; });
    }
  });
  testing::internal::CaptureStderr();
  for (int i = 0; i < 50; ++i) {
    manager_->Start("{}", false);
    manager_->Stop();
  }
  testing::internal::GetCapturedStderr();
  done = true;
  swapper.join();
  EXPECT_FALSE(manager_->IsSessionActive());
}

// A server probe that runs until the proxy engine is stopped, and notes whether the
// engine was destroyed before the probe had returned.
struct ProbeRecord {
  // Shared through a shared_ptr so the test can still read it after the engine is destroyed.
  std::mutex mutex;
  std::condition_variable changed;
  // True only while MeasureServerDelay is blocked inside the fake.
  bool probing = false;
  // Set by Stop; this is what lets the blocked probe return.
  bool released = false;
  // Set if the destructor runs while a probe is still inside the engine.
  bool destroyed_under_probe = false;
};

class ProbingProxy : public FakeProxy {
 public:
  explicit ProbingProxy(std::shared_ptr<ProbeRecord> record) : record_(std::move(record)) {}
  // The wait in MeasureServerDelay releases the mutex, so this lock can be taken mid-probe and the
  // flag recorded.
  ~ProbingProxy() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    if (record_->probing) record_->destroyed_under_probe = true;
  }
  // Keeps the base class's counting, then releases any blocked probe.
  void Stop() override {
    FakeProxy::Stop();
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->released = true;
    record_->changed.notify_all();
  }
  // Blocks until Stop has been called, then returns 9 so the test can tell this result from the -1
  // of a missing engine.
  int MeasureServerDelay(const std::string&, const std::string&) override {
    std::unique_lock<std::mutex> lock(record_->mutex);
    record_->probing = true;
    record_->changed.notify_all();
    // The predicate guards against spurious wakeups and also returns at once if Stop came first.
    record_->changed.wait(lock, [this] { return record_->released; });
    record_->probing = false;
    return 9;
  }

 private:
  std::shared_ptr<ProbeRecord> record_;
};

// Teardown must stop the proxy, which frees the probe, and wait for the probe to return before
// destroying the engine.
TEST(ConnectionManagerTeardown, ADelayProbeInFlightFinishesBeforeTheEnginesGo) {
  auto record = std::make_shared<ProbeRecord>();
  auto manager = std::make_unique<ConnectionManager>(std::make_unique<ProbingProxy>(record),
                                                     std::unique_ptr<varnel::TunnelEngine>());
  ASSERT_TRUE(manager->Start("{}", true));  // the teardown's stop reaches the proxy engine
  std::atomic<int> delay{0};
  std::thread probe([&] { delay = manager->MeasureServerDelay("{}", "http://probe.example/"); });
  {
    std::unique_lock<std::mutex> lock(record->mutex);
    // Waits, for at most 10 seconds, until the probe is inside the engine, so Teardown really
    // overlaps it.
    ASSERT_TRUE(record->changed.wait_for(lock, std::chrono::seconds(10), [&] { return record->probing; }));
  }
  manager->Teardown();  // at application exit
  probe.join();
  EXPECT_FALSE(record->destroyed_under_probe);
  EXPECT_EQ(delay.load(), 9);
  // Probes after the teardown find no engine.
  EXPECT_EQ(manager->MeasureServerDelay("{}", "http://probe.example/"), -1);
}

// Four threads racing on Instance() must all receive the same object; stderr is captured in case
// the first construction prints.
TEST(ConnectionManagerInstance, OneManagerPerProcess) {
  testing::internal::CaptureStderr();
  ConnectionManager* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = &ConnectionManager::Instance(); });
  for (auto& t : threads) t.join();
  testing::internal::GetCapturedStderr();
  for (ConnectionManager* m : seen) EXPECT_EQ(m, seen[0]);
}

}  // namespace
