// The start, restart and stop workers: the events and replies the application gets for
// each row of the state table, overlapping requests, and what the engines are left with.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/plugin/plugin_harness.h"
#include "tests/support/log_capture.h"

namespace varnel::test {
namespace {

using flutter::EncodableValue;

// Exercises the plugin's start, restart and stop workers through a PluginHarness, reading the
// event stream, the transcript of events and replies, and the fake engines' counters. Each test
// registers the plugin, usually listens, then makes calls and waits for their replies; Hold and
// Release on the fake tunnel freeze an engine start so that a second request can overtake the
// first at a chosen point. The checks cover where DISCONNECTED falls against each reply, which
// session survives overlapping requests, whether a tunnel runs in this process or in the service,
// and that traffic totals start from zero after a lost service session. In each status event the
// first field is the connected duration and the last the state; kConnecting and kDisconnected have
// every counter at zero.
constexpr char kConnecting[] = R"(["0", "0", "0", "0", "0", "CONNECTING"])";
constexpr char kDisconnected[] = R"(["0", "0", "0", "0", "0", "DISCONNECTED"])";

// proxy_only always goes out as a boolean, the only type that counts; false keeps the start on the
// tunnel path.
EncodableValue StartArguments(bool proxy_only = false, const char* config = "{}") {
  return Map({{"remark", EncodableValue("Home")}, {"config", EncodableValue(config)},
              {"proxy_only", EncodableValue(proxy_only)}});
}

// Transcript lines for events carry this prefix; replies are written as "reply N: ...".
std::string Event(const char* state) { return std::string("event: ok: ") + state; }

// The transcript up to and including the reply to `to`.
std::vector<std::string> Until(const std::vector<std::string>& all, int to) {
  // The colon keeps the match exact: for call 2 the mark is "reply 2:", which "reply 23: ..." does
  // not begin with. With no matching line the whole transcript comes back.
  const std::string mark = "reply " + std::to_string(to) + ":";
  std::vector<std::string> head;
  for (const std::string& line : all) {
    head.push_back(line);
    // rfind from position 0 can only match at the start, so this is a prefix test; the matching
    // line is kept before the loop stops.
    if (line.rfind(mark, 0) == 0) break;
  }
  return head;
}

bool Replied(const std::vector<Received>& all, int to) {
  return std::any_of(all.begin(), all.end(), [to](const Received& r) { return r.reply && r.to == to; });
}

TEST(StrellanWorkers, ASuccessfulStartSaysConnectingThenAnswersAndTheTimerTakesOver) {
  PluginHarness harness;
  harness.platform.UseManualClock();
  harness.tunnel->connected = true;
  harness.Register();
  harness.Listen();
  const int start = harness.Call("startVless", StartArguments());
  EXPECT_EQ(harness.ReplyTo(start), "ok: false");
  // With the manual clock, WaitForSleeps(1) waits for the status timer's first sleep, and each
  // Tick then lets exactly one second pass.
  ASSERT_TRUE(harness.platform.WaitForSleeps(1));
  ASSERT_TRUE(harness.platform.Tick());
  harness.Settle();
  const std::vector<std::string> events = harness.Events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0], kDisconnected);  // the listener's first event
  EXPECT_EQ(events[1], kConnecting);
  // The start's own status has 11 and 22 in both pairs with duration 0; after one tick the
  // duration is 1, the second and third fields fall to 0 and the totals stay at 11 and 22.
  EXPECT_EQ(events[2], R"(["0", "11", "22", "11", "22", "CONNECTED"])");
  EXPECT_EQ(events[3], R"(["1", "0", "0", "11", "22", "CONNECTED"])");
  EXPECT_TRUE(harness.manager->IsSessionActive());
}

TEST(StrellanWorkers, AFailedStartSaysDisconnectedBeforeItsError) {
  PluginHarness harness;
  harness.tunnel->start_result = "Xray exited early.";
  harness.Register();
  harness.Listen();
  const int start = harness.Call("startVless", StartArguments());
  EXPECT_EQ(harness.ReplyTo(start), "error: START_FAILED: Xray exited early.");
  // Exact order: the listener's DISCONNECTED, the start's CONNECTING, then DISCONNECTED before the
  // error reply to the start, which is message 2.
  EXPECT_EQ(harness.Transcript(), (std::vector<std::string>{Event(kDisconnected), Event(kConnecting),
                                                            Event(kDisconnected),
                                                            "reply 2: error: START_FAILED: Xray exited early."}));
}

TEST(StrellanWorkers, EmptyEngineErrorsGetTheDefaultTexts) {
  PluginHarness harness({ServiceSetting::kRunning});
  // An ERR: reply with no text makes the plugin fall back to its own default messages, which
  // differ for start and restart.
  harness.service->Configure([](sim::SimService& service) { service.reply = "ERR:"; });
  harness.Register();
  EXPECT_EQ(harness.ReplyTo(harness.Call("startVless", StartArguments())),
            "error: START_FAILED: Could not start VPN. Ensure the xray folder is next to varnel.exe.");
  EXPECT_EQ(harness.ReplyTo(harness.Call("restartVless", StartArguments())),
            "error: START_FAILED: Could not restart VPN.");
}

TEST(StrellanWorkers, AStartWithoutElevationInProcessChangesNothing) {
  PluginHarness harness({ServiceSetting::kAbsent, false});
  harness.Register();
  harness.Listen();
  const int start = harness.Call("startVless", StartArguments());
  // Only the ELEVATION_REQUIRED prefix is checked, through the same position-0 rfind test.
  EXPECT_EQ(harness.ReplyTo(start).rfind("error: ELEVATION_REQUIRED: ", 0), 0u);
  harness.Settle();
  // Refused before any work: no CONNECTING follows the listener's first event and the engine never
  // starts.
  EXPECT_EQ(harness.Events(), std::vector<std::string>{kDisconnected});
  EXPECT_EQ(harness.tunnel->starts, 0);
}

TEST(StrellanWorkers, AStopSaysDisconnectedAndEndsTheTicks) {
  PluginHarness harness;
  harness.tunnel->connected = true;
  harness.Register();
  harness.Listen();
  harness.ReplyTo(harness.Call("startVless", StartArguments()));
  const int stop = harness.Call("stopVless");
  EXPECT_EQ(harness.ReplyTo(stop), "ok: false");
  std::vector<std::string> transcript = harness.Transcript();
  ASSERT_GE(transcript.size(), 2u);
  // The stop's DISCONNECTED comes right before its reply, message 3 after the start's 2.
  EXPECT_EQ(transcript[transcript.size() - 2], Event(kDisconnected));
  EXPECT_EQ(transcript.back(), "reply 3: ok: false");
  // No tick comes after the stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Still the same transcript 50 ms after the stop's reply, so no status tick came after it.
  EXPECT_EQ(harness.Transcript(), transcript);
  EXPECT_FALSE(harness.manager->IsSessionActive());
}

TEST(StrellanWorkers, AStopDuringTheEngineStartCancelsTheStart) {
  PluginHarness harness;
  // Hold blocks the next engine start until Release, keeping the start worker inside its engine
  // call while the stop arrives.
  harness.tunnel->Hold();
  harness.Register();
  harness.Listen();
  const int start = harness.Call("startVless", StartArguments());
  ASSERT_TRUE(harness.tunnel->WaitUntilHeld());
  const int stop = harness.Call("stopVless");
  // The stop's event goes out before the engine is stopped.
  ASSERT_TRUE(harness.WaitFor([](const std::vector<Received>& all) {
    // Three events are the listener's, the start's CONNECTING and the stop's DISCONNECTED; seeing
    // the third while the engine is still held shows the stop reports before it waits for the
    // engine.
    return std::count_if(all.begin(), all.end(), [](const Received& r) { return !r.reply; }) == 3;
  }));
  harness.tunnel->Release();
  EXPECT_EQ(harness.ReplyTo(stop), "ok: false");
  EXPECT_EQ(harness.ReplyTo(start), "error: ABORTED: VPN start cancelled");
  // The fourth event, a second DISCONNECTED, is the cancelled start's own, sent after the engine
  // was released.
  EXPECT_EQ(harness.Events(), (std::vector<std::string>{kDisconnected, kConnecting, kDisconnected, kDisconnected}));
  // The start's reply follows its own disconnected event (the stop's reply may come
  // either side of them: the stop waits for the engine the start holds).
  const std::vector<std::string> transcript = harness.Transcript();
  const auto start_reply = std::find(transcript.begin(), transcript.end(), "reply 2: error: ABORTED: VPN start cancelled");
  ASSERT_NE(start_reply, transcript.end());
  // All three DISCONNECTED events precede the start's reply, which fixes that reply after its own
  // event wherever the stop's reply lands.
  EXPECT_EQ(std::count(transcript.begin(), start_reply, Event(kDisconnected)), 3);
  EXPECT_FALSE(harness.manager->IsSessionActive());
  EXPECT_FALSE(harness.tunnel->connected);
  EXPECT_EQ(harness.ReplyTo(harness.Call("getVpnTunnelState")),
            "ok: {\"adapterPresent\": false, \"running\": false, \"tunnelReady\": false}");
}

TEST(StrellanWorkers, ARestartOvertakingAStartKeepsTheRestartsSession) {
  PluginHarness harness;
  harness.tunnel->connected = true;
  // connected makes the surviving session ready; Hold freezes the first start inside its engine
  // call.
  harness.tunnel->Hold();
  harness.Register();
  harness.Listen();
  const int start = harness.Call("startVless", StartArguments());
  ASSERT_TRUE(harness.tunnel->WaitUntilHeld());
  const int restart = harness.Call("restartVless", StartArguments());
  // The restart asks whether the service exists just before it moves the generation on;
  // its stop then waits behind the held start.
  ASSERT_TRUE(harness.WaitFor([&](const std::vector<Received>&) { return harness.service->counters().manager_opens >= 2; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // The start gets through; the restart's own start is then held while the start commits.
  harness.tunnel->ReleaseOne();
  EXPECT_EQ(harness.ReplyTo(start), "error: ABORTED: VPN start cancelled");
  harness.tunnel->Release();
  EXPECT_EQ(harness.ReplyTo(restart), "ok: false");
  EXPECT_TRUE(harness.manager->IsSessionActive());
  // Two engine starts: the overtaken start's and the restart's.
  EXPECT_EQ(harness.tunnel->starts, 2);
  // The overtaken start only answers: the application never saw the restart's session
  // reported as ended.
  harness.Settle();
  const std::vector<std::string> events = harness.Events();
  // Only the listener's DISCONNECTED: neither the aborted start nor the restart's stop reported
  // the session as ended.
  EXPECT_EQ(std::count(events.begin(), events.end(), kDisconnected), 1);  // the listener's first
  EXPECT_NE(harness.ReplyTo(harness.Call("getVpnTunnelState")).find("\"running\": true"), std::string::npos);
}

TEST(StrellanWorkers, AStopOvertakingARestartCancelsIt) {
  PluginHarness harness;
  harness.Register();
  harness.Listen();
  harness.ReplyTo(harness.Call("startVless", StartArguments()));
  harness.tunnel->Hold();
  const int restart = harness.Call("restartVless", StartArguments());
  ASSERT_TRUE(harness.tunnel->WaitUntilHeld());
  const int stop = harness.Call("stopVless");
  // The stop has moved the generation on once its event is out.
  ASSERT_TRUE(harness.WaitFor([&](const std::vector<Received>&) { return harness.Events().back() == kDisconnected; }));
  harness.tunnel->Release();
  EXPECT_EQ(harness.ReplyTo(restart), "error: ABORTED: VPN restart cancelled");
  EXPECT_EQ(harness.ReplyTo(stop), "ok: false");
  EXPECT_FALSE(harness.manager->IsSessionActive());
}

TEST(StrellanWorkers, ARestartThatNeedsElevationSaysTheOldSessionIsGone) {
  PluginHarness harness;
  harness.Register();
  harness.Listen();
  harness.ReplyTo(harness.Call("startVless", StartArguments()));
  // Elevation is lost after the session began, so the restart ends the old session and then has
  // its own start refused.
  harness.platform.elevated = false;
  const int restart = harness.Call("restartVless", StartArguments());
  EXPECT_EQ(harness.ReplyTo(restart).rfind("error: ELEVATION_REQUIRED: ", 0), 0u);
  // Cutting at the restart's reply makes the check look at the entry just before that reply, not
  // at anything after it.
  const std::vector<std::string> head = Until(harness.Transcript(), restart);
  ASSERT_GE(head.size(), 2u);
  EXPECT_EQ(head[head.size() - 2], Event(kDisconnected));
  EXPECT_FALSE(harness.manager->IsSessionActive());
}

TEST(StrellanWorkers, ASessionThatEndsOnItsOwnIsReportedOnce) {
  PluginHarness harness;
  harness.tunnel->connected = true;
  harness.Register();
  harness.Listen();
  harness.ReplyTo(harness.Call("startVless", StartArguments()));
  test::LogCapture log;
  // EndSession ends the session from the engine's side; JoinWorker waits for that worker, so its
  // exit has been handled before the checks.
  harness.tunnel->EndSession();
  harness.tunnel->JoinWorker();
  // Waits until the latest message received is an event, not a reply.
  ASSERT_TRUE(harness.WaitFor([](const std::vector<Received>& all) { return !all.empty() && !all.back().reply; }));
  harness.Settle();
  EXPECT_EQ(harness.Events().back(), kDisconnected);
  const std::vector<std::string> lines = log.Messages();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "[plugin] VPN worker exited unexpectedly \xE2\x80\x94 notifying Flutter"),
            1);
  // A requested stop is not reported a second time through the handler.
  const std::size_t before = harness.Events().size();
  harness.ReplyTo(harness.Call("startVless", StartArguments()));
  harness.ReplyTo(harness.Call("stopVless"));
  harness.Settle();
  const std::vector<std::string> events = harness.Events();
  // Counting from before, the start and stop add one DISCONNECTED, the stop's, and the requested
  // stop adds none through the exit handler.
  EXPECT_EQ(std::count(events.begin() + static_cast<std::ptrdiff_t>(before), events.end(), kDisconnected), 1);
}

TEST(StrellanWorkers, ProxyOnlySessionsRunInTheApplicationEvenWithTheService) {
  // Service running, process unelevated: a proxy_only start still runs this process's proxy and
  // neither of the service's engines.
  PluginHarness harness({ServiceSetting::kRunning, false});
  harness.Register();
  harness.Listen();  // asks the service whether a tunnel of its own runs
  harness.Settle();
  // Snapshot taken after Listen, which contacts the service itself, so the last check covers only
  // the start, probe and stop.
  const int connections = harness.service->counters().connections;
  EXPECT_EQ(harness.ReplyTo(harness.Call("startVless", StartArguments(true))), "ok: false");
  EXPECT_EQ(harness.proxy->starts, 1);
  EXPECT_EQ(harness.service_proxy->starts, 0);
  EXPECT_EQ(harness.service_tunnel->starts, 0);
  // Status comes from this process's proxy.
  ASSERT_TRUE(harness.WaitFor([&](const std::vector<Received>&) {
    const std::vector<std::string> events = harness.Events();
    // 100 and 200 in both pairs are the in-process proxy's figures, which the status must come
    // from.
    return std::find(events.begin(), events.end(), R"(["0", "100", "200", "100", "200", "CONNECTED"])") !=
           events.end();
  }));
  EXPECT_EQ(harness.ReplyTo(harness.Call("getConnectedServerDelay", Map({{"url", EncodableValue("https://a/")}}))),
            "ok: 7");
  EXPECT_EQ(harness.ReplyTo(harness.Call("stopVless")), "ok: false");
  EXPECT_FALSE(harness.manager->IsSessionActive());
  EXPECT_EQ(harness.service->counters().connections, connections);  // the service was never asked
}

TEST(StrellanWorkers, TunnelsGoThroughTheServiceAndItsSocksPortIsProbed) {
  // Service installed but stopped, process unelevated: the tunnel start has to go to the service,
  // which runs it in service_tunnel.
  PluginHarness harness({ServiceSetting::kStopped, false});
  harness.service_tunnel->connected = true;
  harness.Register();
  const char* config = R"({"inbounds":[{"protocol":"socks","port":10999,"listen":"127.0.0.1"}]})";
  EXPECT_EQ(harness.ReplyTo(harness.Call("startVless", StartArguments(false, config))), "ok: false");
  EXPECT_EQ(harness.service_tunnel->starts, 1);
  EXPECT_EQ(harness.tunnel->starts, 0);
  EXPECT_EQ(harness.ReplyTo(harness.Call("getConnectedServerDelay", Map({{"url", EncodableValue("https://a/")}}))),
            "ok: 55");
  // The probe went to 10999, the socks inbound port read from the config passed to startVless.
  EXPECT_EQ(harness.platform.probed_port, 10999);
  EXPECT_EQ(harness.ReplyTo(harness.Call("stopVless")), "ok: false");
  EXPECT_FALSE(harness.service_manager->IsSessionActive());
}

TEST(StrellanWorkers, ARestartWhileTheStartWaitsForTheServiceLeavesTheServiceOnTheRestartsServer) {
  // The interleaving of the two workers varies from run to run, so the race is tried 30 times,
  // each on a fresh harness; SCOPED_TRACE tags any failure with its round.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    PluginHarness harness({ServiceSetting::kStopped, false});
    harness.service_tunnel->connected = true;
    // The service takes a while to reach RUNNING: both workers poll for it.
    harness.service->Configure([](sim::SimService& s) { s.start_pending_queries = 8; });
    harness.Register();
    const int start = harness.Call("startVless", StartArguments(false, R"({"server":"A"})"));
    const int restart = harness.Call("restartVless", StartArguments(false, R"({"server":"B"})"));
    EXPECT_EQ(harness.ReplyTo(restart), "ok: false");
    // Done before the restart came, or overtaken by it: either way the restart's server runs.
    const std::string started = harness.ReplyTo(start);
    EXPECT_TRUE(started == "ok: false" || started == "error: ABORTED: VPN start cancelled") << started;
    ASSERT_FALSE(harness.service_tunnel->configs.empty());
    // Whichever way the race went, the last configuration the service received is the restart's
    // server B.
    EXPECT_EQ(harness.service_tunnel->configs.back(), R"({"server":"B"})");
    EXPECT_TRUE(harness.service_manager->IsSessionActive());
  }
}

TEST(StrellanWorkers, AStartAfterALostServiceCountsItsTrafficFromZero) {
  PluginHarness harness({ServiceSetting::kRunning});
  harness.platform.UseManualClock();
  harness.service_tunnel->connected = true;
  harness.Register();
  harness.Listen();
  harness.ReplyTo(harness.Call("startVless", StartArguments()));
  ASSERT_TRUE(harness.platform.WaitForSleeps(1));  // first tick: totals 11 and 22
  harness.service->Configure([](sim::SimService& service) { service.state = ipc::kServiceStopped; });
  ASSERT_TRUE(harness.platform.Tick());  // the service is gone
  harness.Settle();
  EXPECT_EQ(harness.Events().back(), kDisconnected);
  harness.platform.Advance(1000000000);  // the ended timer wakes and goes
  harness.service->Configure([](sim::SimService& service) { service.state = ipc::kServiceRunning; });
  // New totals below the lost session's 11 and 22; measured against those, the pairs would be 5-11
  // = -6 and 6-22 = -16.
  harness.service_tunnel->uplink = 5;
  harness.service_tunnel->downlink = 6;
  harness.ReplyTo(harness.Call("startVless", StartArguments()));
  // sleeps() is the harness's running total, so 3 counts past the sleeps the lost session's timer
  // already made.
  ASSERT_TRUE(harness.platform.WaitForSleeps(3));
  harness.Settle();
  // Not -6 and -16 against the lost session's totals.
  EXPECT_EQ(harness.Events().back(), R"(["0", "5", "6", "5", "6", "CONNECTING"])");
}

}  // namespace
}  // namespace varnel::test

namespace varnel::test {
namespace {

// 24 calls cycle through start, restart, state query and stop, all sent before any reply is read;
// the starts at i = 0, 8 and 16 are proxy_only, the others use the tunnel.
TEST(StrellanWorkers, OverlappingStartsStopsAndRestartsEndWithTheLastStop) {
  PluginHarness harness;
  harness.tunnel->connected = true;
  harness.Register();
  harness.Listen();
  std::vector<int> calls;
  for (int i = 0; i < 24; ++i) {
    switch (i % 4) {
      case 0:
        calls.push_back(harness.Call("startVless", StartArguments(i % 8 == 0)));
        break;
      case 1:
        calls.push_back(harness.Call("restartVless", StartArguments()));
        break;
      case 2:
        calls.push_back(harness.Call("getVpnTunnelState"));
        break;
      default:
        calls.push_back(harness.Call("stopVless"));
    }
  }
  // Each reply gets a long wait; ReplyTo gives "no reply" when nothing came in that time.
  for (int call : calls) EXPECT_NE(harness.ReplyTo(call, 20000), "no reply");
  const int last = harness.Call("stopVless");
  EXPECT_EQ(harness.ReplyTo(last, 20000), "ok: false");
  harness.Settle();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));  // any tick still to come would show now
  harness.Settle();
  EXPECT_FALSE(harness.manager->IsSessionActive());
  EXPECT_EQ(harness.Events().back(), kDisconnected);
  std::map<int, int> replies;
  for (const Received& item : harness.messenger.received()) {
    // Every message, replies and events alike, must have been delivered on the platform thread.
    EXPECT_TRUE(item.on_platform);
    // Only replies on the strellan channel are tallied, keyed by the call they answer.
    if (item.reply && item.channel == "strellan") ++replies[item.to];
  }
  // 24 calls plus the final stop give 25 ids, and each must have exactly one reply.
  EXPECT_EQ(replies.size(), calls.size() + 1);
  for (const auto& [to, count] : replies) EXPECT_EQ(count, 1) << "call " << to;
}

}  // namespace
}  // namespace varnel::test
