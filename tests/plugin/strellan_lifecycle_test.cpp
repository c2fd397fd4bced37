// Registration, the window-procedure delegate that carries completions to the platform
// thread, the plugin's log, and its end with the engine.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "plugin/plugin_state.h"
#include "tests/plugin/plugin_harness.h"
#include "tests/support/log_capture.h"

namespace varnel::test {
namespace {

using flutter::EncodableValue;

// The smallest arguments a start accepts here, with an empty JSON object as its configuration.
EncodableValue StartArguments() {
  return Map({{"remark", EncodableValue("Home")}, {"config", EncodableValue("{}")}});
}

// Whole-line comparison only, so a line must match exactly, not just contain the text.
bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(StrellanLifecycle, RegistrationLogsWhatItFound) {
  struct Case {
    bool with_view;
    bool message_registers;
    std::vector<std::string> lines;
  };
  // Each row flips the view or the window-message registration; the delegate and initialization
  // lines follow in every row, so neither failure stops registration.
  const Case cases[] = {
      {true, true,
       {"[plugin] Main window handle obtained: 256", "[plugin] Window message ID registered: 49374",
        "[plugin] Window proc delegate registered successfully", "[plugin] Plugin initialized"}},
      {false, true,
       {"[plugin] Warning: GetView returned null", "[plugin] Window message ID registered: 49374",
        "[plugin] Window proc delegate registered successfully", "[plugin] Plugin initialized"}},
      {true, false,
       {"[plugin] Main window handle obtained: 256", "[plugin] Error: Failed to register window message",
        "[plugin] Window proc delegate registered successfully", "[plugin] Plugin initialized"}},
  };
  for (const Case& row : cases) {
    LogCapture log;
    HarnessOptions options;
    options.with_view = row.with_view;
    PluginHarness harness(options);
    // Set before Register, since the registration step is what asks the platform for the message.
    harness.platform.message_registers = row.message_registers;
    harness.Register();
    EXPECT_EQ(log.Messages(), row.lines);
    // Exactly one window message name is registered, and both channels get handlers whatever the
    // row.
    EXPECT_EQ(harness.platform.registered_names, std::vector<std::string>{"STRELLAN_INVOKE_UI_CALLBACK"});
    EXPECT_TRUE(harness.messenger.HasHandler("strellan"));
    EXPECT_TRUE(harness.messenger.HasHandler("strellan/status"));
  }
}

TEST(StrellanLifecycle, AnElevatedApplicationRepairsAnAbandonedSessionAtLoadOnAWorker) {
  for (const bool elevated : {true, false}) {
    SCOPED_TRACE(elevated ? "elevated" : "not elevated");
    HarnessOptions options;
    options.elevated = elevated;
    PluginHarness harness(options);
    harness.Register();
    // The repair runs on a worker, so all workers are waited on before counting; checking earlier
    // could see zero even when elevated.
    harness.platform.workers.WaitForAll();
    // Unelevated it could not put routes and resolvers back; the service does that.
    EXPECT_EQ(harness.platform.repairs.load(), elevated ? 1 : 0);
  }
}

TEST(StrellanLifecycle, EveryLogLineGoesToTheConsoleTheDebuggerAndTheTunnelLog) {
  LogCapture log;
  PluginHarness harness;
  // Capture must start before Register so the initialization line lands in the captured text.
  testing::internal::CaptureStdout();
  harness.Register();
  const std::string console = testing::internal::GetCapturedStdout();
  // The same line appears with the "[Strellan]" prefix and a newline on the console and in the
  // debugger output, but with the "[plugin]" prefix and no newline in the captured log.
  EXPECT_NE(console.find("[Strellan] Plugin initialized\n"), std::string::npos);
  EXPECT_TRUE(Contains(harness.platform.debug_lines(), "[Strellan] Plugin initialized\n"));
  EXPECT_TRUE(Contains(log.Messages(), "[plugin] Plugin initialized"));
}

TEST(StrellanLifecycle, TheDelegateTakesOnlyItsMessageAndRunsWhatIsQueued) {
  LogCapture log;
  PluginHarness harness;
  harness.Register();
  std::optional<LRESULT> own;
  std::optional<LRESULT> other;
  // Dispatched inside the loop's Invoke so both messages are handled on the loop's own thread,
  // where the delegate expects to run.
  harness.loop.Invoke([&] {
    own = harness.core->DispatchTopLevelMessage(TestPlatform::kRootWindow, TestPlatform::kUiMessage, 0, 0);
    other = harness.core->DispatchTopLevelMessage(TestPlatform::kRootWindow, 0x0010, 0, 0);
  });
  // The plugin's own message is consumed with result 0; any other message gets nullopt so later
  // delegates or the window handle it.
  EXPECT_EQ(own, std::optional<LRESULT>(0));
  EXPECT_EQ(other, std::nullopt);
  EXPECT_TRUE(Contains(log.Messages(), "[plugin] Window proc delegate called for message 49374, executing 0 tasks"));
}

// Which thread each reply and event left on, and how often each call was answered.
void ExpectEachOnceOnThePlatformThread(const std::vector<Received>& all, bool platform) {
  // Counts replies per call while checking every reply and event left on the expected side;
  // afterwards each call that was answered at all must have been answered exactly once.
  std::map<int, int> replies;
  for (const Received& item : all) {
    EXPECT_EQ(item.on_platform, platform) << (item.reply ? "reply " + std::to_string(item.to) : "event");
    if (item.reply) ++replies[item.to];
  }
  for (const auto& [to, count] : replies) EXPECT_EQ(count, 1) << "call " << to;
}

TEST(StrellanLifecycle, RepliesAndEventsLeaveOnThePlatformThreadOnce) {
  PluginHarness harness;
  // A connected tunnel makes the listener receive status events alongside the replies, so both
  // kinds are checked for their thread.
  harness.tunnel->connected = true;
  harness.Register();
  harness.Listen();
  std::vector<int> calls = {
      harness.Call("startVless", StartArguments()),
      harness.Call("getServerDelay", Map({{"config", EncodableValue("{}")}, {"url", EncodableValue("https://a/")}})),
      harness.Call("getConnectedServerDelay", Map({{"url", EncodableValue("https://a/")}})),
      harness.Call("getVpnTunnelState"),
  };
  for (int call : calls) harness.ReplyTo(call);
  harness.ReplyTo(harness.Call("restartVless", StartArguments()));
  harness.ReplyTo(harness.Call("stopVless"));
  harness.Settle();
  const std::vector<Received> all = harness.messenger.received();
  EXPECT_GE(std::count_if(all.begin(), all.end(), [](const Received& r) { return !r.reply; }), 4);
  ExpectEachOnceOnThePlatformThread(all, true);
}

TEST(StrellanLifecycle, WithoutAWindowWorkersAnswerThemselvesInOrder) {
  HarnessOptions options;
  options.with_view = false;
  PluginHarness harness(options);
  // Making the start fail with "no" gives the worker an error reply to send, which the harness
  // reports as START_FAILED with that text.
  harness.tunnel->start_result = "no";
  harness.Register();
  harness.Listen();
  const int start = harness.Call("startVless", StartArguments());
  EXPECT_EQ(harness.ReplyTo(start), "error: START_FAILED: no");
  const std::vector<Received> all = harness.messenger.received();
  ASSERT_EQ(all.size(), 5u);  // listen's reply and event, then the worker's two events and reply
  // Indices 0 and 1 are the listen's reply and event, so only the start's own messages must have
  // left off the platform thread.
  for (std::size_t i = 2; i < all.size(); ++i) EXPECT_FALSE(all[i].on_platform);
  EXPECT_EQ(harness.Transcript().back(), "reply 2: error: START_FAILED: no");
}

TEST(StrellanLifecycle, ClosingTheApplicationStopsItsOwnTunnelButNotTheServices) {
  {
    // First block: a session started by the application itself is ended by Shutdown, and the
    // plugin's channel handler is removed with it.
    PluginHarness harness;
    harness.Register();
    harness.ReplyTo(harness.Call("startVless", StartArguments()));
    ASSERT_TRUE(harness.manager->IsSessionActive());
    harness.Shutdown();
    EXPECT_FALSE(harness.manager->IsSessionActive());
    EXPECT_FALSE(harness.messenger.HasHandler("strellan"));
  }
  {
    // Second block: with the service running the session belongs to the service, and it stays
    // active after the application shuts down.
    PluginHarness harness({ServiceSetting::kRunning});
    harness.Register();
    harness.ReplyTo(harness.Call("startVless", StartArguments()));
    ASSERT_TRUE(harness.service_manager->IsSessionActive());
    harness.Shutdown();
    EXPECT_TRUE(harness.service_manager->IsSessionActive());
  }
}

TEST(StrellanLifecycle, AWorkerThatOutlivesThePluginFindsItsStateAndLeavesNoTunnel) {
  PluginHarness harness;
  // Held starts block inside the tunnel, and WaitUntilHeld makes sure the worker is in there
  // before Shutdown begins.
  harness.tunnel->Hold();
  harness.Register();
  harness.Listen();
  harness.Call("startVless", StartArguments());
  ASSERT_TRUE(harness.tunnel->WaitUntilHeld());
  harness.Settle();  // the connecting event is out
  // Everything received up to here is before the close; only what arrives after this index is
  // checked at the end.
  const std::size_t before = harness.messenger.received().size();
  // The close's engine stop waits for the engine's start, as a real close would.
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    harness.tunnel->Release();
  });
  harness.Shutdown();
  releaser.join();
  // The worker finishes on the closed state: it undoes its session and says nothing.
  ASSERT_TRUE(harness.WaitFor([&](const std::vector<Received>&) { return !harness.manager->IsSessionActive() &&
                                                                          harness.tunnel->starts == 1; }));
  // A short grace period after the wait, so a late message from the worker would still be caught
  // by the loop below.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(harness.manager->IsSessionActive());
  const std::vector<Received> after = harness.messenger.received();
  for (std::size_t i = before; i < after.size(); ++i) {
    // Only the dropped call's answer from the wrapper, never an event.
    EXPECT_TRUE(after[i].reply);
  }
}

TEST(StrellanLifecycle, AThrowingCompletionIsLoggedAndTheWorkerGoesOn) {
  LogCapture log;
  PluginHarness harness;
  harness.Register();
  harness.loop.Invoke([] {});
  // RunOnUIThread is reached through a plugin pointer only the registrar holds: use the
  // state's own entry, which the plugin's forwards to.
  auto state = std::make_shared<plugin::PluginState>(harness.platform, nullptr);
  bool later = false;
  // The first callback throws; the second must still run and the exception is only logged with its
  // text.
  state->RunOnUIThread([] { throw std::runtime_error("boom"); });
  state->RunOnUIThread([&] { later = true; });
  // Checked straight after the call, so with this state the callback has already run by the time
  // RunOnUIThread returns.
  EXPECT_TRUE(later);
  EXPECT_TRUE(Contains(log.Messages(), "[plugin] RunOnUIThread callback exception: boom"));
  // Closed explicitly at the end of the test.
  state->Close();
}

}  // namespace
}  // namespace varnel::test
