// The status event stream: the listener's first event, the one-second ticks, the
// connected duration, and sessions the service loses.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/ipc/frame_bytes.h"
#include "tests/plugin/plugin_harness.h"
#include "tests/support/log_capture.h"

namespace varnel::test {
namespace {

using flutter::EncodableValue;

constexpr char kDisconnected[] = R"(["0", "0", "0", "0", "0", "DISCONNECTED"])";

EncodableValue StartArguments() {
  return Map({{"remark", EncodableValue("Home")}, {"config", EncodableValue("{}")}});
}

std::string Duration(const std::string& event) {
  // ["N", ...
  return event.substr(2, event.find('"', 2) - 2);
}

class StatusTest : public ::testing::Test {
 protected:
  explicit StatusTest(ServiceSetting service = ServiceSetting::kAbsent) : harness_({service}) {
    harness_.platform.UseManualClock();
  }
  void Connect(GatedTunnel* tunnel) {
    tunnel->connected = true;
    harness_.Register();
    harness_.Listen();
    const int sleeps = harness_.platform.sleeps();
    ASSERT_EQ(harness_.ReplyTo(harness_.Call("startVless", StartArguments())), "ok: false");
    ASSERT_TRUE(harness_.platform.WaitForSleeps(sleeps + 1));
    harness_.Settle();  // the first tick's event is delivered
  }
  // Lets time pass until the reply to `to` is there.
  std::string AdvanceUntilReply(int to) {
    for (int i = 0; i < 500; ++i) {
      if (harness_.WaitFor([to](const std::vector<Received>& all) {
            return std::any_of(all.begin(), all.end(), [to](const Received& r) { return r.reply && r.to == to; });
          }, 10)) {
        break;
      }
      harness_.platform.Advance(1000000000);
    }
    return harness_.ReplyTo(to, 0);
  }
  std::string LastEvent() {
    harness_.Settle();
    return harness_.Events().back();
  }
  PluginHarness harness_;
};

class ServiceStatusTest : public StatusTest {
 protected:
  ServiceStatusTest() : StatusTest(ServiceSetting::kRunning) {}
};

TEST_F(StatusTest, AListenerGetsTheStateAtOnce) {
  harness_.tunnel->connected = true;
  harness_.Register();
  harness_.Listen();
  harness_.Settle();
  EXPECT_EQ(harness_.Events(), std::vector<std::string>{kDisconnected});
  harness_.ReplyTo(harness_.Call("startVless", StartArguments()));
  ASSERT_TRUE(harness_.platform.WaitForSleeps(1));  // one tick: cached running and ready
  harness_.Cancel();
  harness_.Listen();
  EXPECT_EQ(LastEvent(), R"(["0", "0", "0", "0", "0", "CONNECTED"])");
}

TEST_F(StatusTest, WithoutAListenerTheTimerSendsAndChangesNothing) {
  harness_.tunnel->connected = true;
  harness_.Register();
  test::LogCapture log;
  harness_.ReplyTo(harness_.Call("startVless", StartArguments()));
  ASSERT_TRUE(harness_.platform.WaitForSleeps(1));
  ASSERT_TRUE(harness_.platform.Tick());
  ASSERT_TRUE(harness_.platform.Tick());
  harness_.Settle();
  EXPECT_TRUE(harness_.Events().empty());
  for (const std::string& line : log.Messages()) EXPECT_EQ(line.find("UpdateStatus"), std::string::npos) << line;
  // Nothing was cached by the silent ticks either: the state is still the start's.
  harness_.Listen();
  EXPECT_EQ(LastEvent(), R"(["0", "0", "0", "0", "0", "CONNECTING"])");
}

TEST_F(StatusTest, TheDurationCountsOnlyReadyTicks) {
  harness_.tunnel->connected = false;
  harness_.Register();
  harness_.Listen();
  harness_.ReplyTo(harness_.Call("startVless", StartArguments()));
  ASSERT_TRUE(harness_.platform.WaitForSleeps(1));
  for (int tick = 2; tick <= 10; ++tick) ASSERT_TRUE(harness_.platform.Tick());
  EXPECT_EQ(LastEvent(), R"(["0", "0", "0", "11", "22", "CONNECTING"])");
  harness_.tunnel->connected = true;
  for (int tick = 11; tick <= 15; ++tick) ASSERT_TRUE(harness_.platform.Tick());
  // Started at the 11th tick: 4 seconds at the 15th, not 14.
  EXPECT_EQ(LastEvent(), R"(["4", "0", "0", "11", "22", "CONNECTED"])");
  harness_.tunnel->connected = false;  // a pause banks the seconds
  ASSERT_TRUE(harness_.platform.Tick());
  ASSERT_TRUE(harness_.platform.Tick());
  EXPECT_EQ(Duration(LastEvent()), "5");
}

TEST_F(StatusTest, AStopIsAnsweredWithoutWaitingOutTheTimersSecond) {
  Connect(harness_.tunnel);
  // The clock stands still: the tick in progress must be cut short, not waited out.
  const int stop = harness_.Call("stopVless");
  EXPECT_EQ(harness_.ReplyTo(stop), "ok: false");
  EXPECT_EQ(LastEvent(), kDisconnected);
}

TEST_F(StatusTest, ASessionTheEngineLostBeforeTheStartWasAnsweredEndsAtTheNextTick) {
  harness_.tunnel->end_at_start = true;  // ended before the plugin's session began
  harness_.Register();
  harness_.Listen();
  ASSERT_EQ(harness_.ReplyTo(harness_.Call("startVless", StartArguments())), "ok: false");
  ASSERT_TRUE(harness_.platform.WaitForSleeps(1));
  harness_.platform.Tick();
  EXPECT_EQ(LastEvent(), kDisconnected);
  const std::string state = harness_.ReplyTo(harness_.Call("getVpnTunnelState"));
  EXPECT_NE(state.find("running"), std::string::npos) << state;
  EXPECT_EQ(state.find("running: true"), std::string::npos) << state;
}

TEST_F(StatusTest, ARestartContinuesTheDurationAndAStartBeginsAtZero) {
  Connect(harness_.tunnel);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(harness_.platform.Tick());
  EXPECT_EQ(Duration(LastEvent()), "4");
  const int sleeps = harness_.platform.sleeps();
  const int restart = harness_.Call("restartVless", StartArguments());
  ASSERT_EQ(AdvanceUntilReply(restart), "ok: false");
  ASSERT_TRUE(harness_.platform.WaitForSleeps(sleeps + 1));
  harness_.tunnel->connected = true;
  ASSERT_TRUE(harness_.platform.Tick());
  // On from the 4 seconds before the restart, not from zero.
  EXPECT_GE(std::stoi(Duration(LastEvent())), 4);

  const int stop = harness_.Call("stopVless");
  ASSERT_EQ(AdvanceUntilReply(stop), "ok: false");
  const int before = harness_.platform.sleeps();
  harness_.ReplyTo(harness_.Call("startVless", StartArguments()));
  ASSERT_TRUE(harness_.platform.WaitForSleeps(before + 1));
  EXPECT_EQ(Duration(LastEvent()), "0");
}

TEST_F(ServiceStatusTest, AListenerAdoptsATunnelTheServiceRunsFromAnEarlierRunAndFollowsIt) {
  // The application ran before and left the service's tunnel up.
  test::LogCapture dbg;
  harness_.service_tunnel->connected = true;
  // Started over the pipe by this user's earlier run of the application.
  ASSERT_EQ(ReplyText(harness_.service->Serve(Request(2, "0\n{}"))), "OK");
  harness_.Register();
  harness_.Listen();
  ASSERT_TRUE(harness_.platform.WaitForSleeps(1)) << "no status timer for the adopted session";
  harness_.Settle();
  // The state first, then the ticks.
  ASSERT_FALSE(harness_.Events().empty());
  EXPECT_EQ(harness_.Events().front(), R"(["0", "0", "0", "0", "0", "CONNECTED"])");
  ASSERT_TRUE(harness_.platform.Tick());
  EXPECT_EQ(LastEvent().substr(LastEvent().rfind(',') + 2), R"("CONNECTED"])");
  // The tunnel ends in the service: the application hears of it at the next tick.
  harness_.service_tunnel->EndSession();
  harness_.service_tunnel->JoinWorker();
  ASSERT_TRUE(harness_.platform.Tick());
  EXPECT_EQ(LastEvent(), kDisconnected);
  EXPECT_EQ(harness_.ReplyTo(harness_.Call("getVpnTunnelState")).find("running: true"), std::string::npos);
}

TEST_F(ServiceStatusTest, AProxyOnlyStartEndsTheAdoptedServiceTunnel) {
  harness_.service_tunnel->connected = true;
  // Started over the pipe by this user's earlier run of the application.
  ASSERT_EQ(ReplyText(harness_.service->Serve(Request(2, "0\n{}"))), "OK");
  harness_.Register();
  harness_.Listen();
  harness_.Settle();
  const int start = harness_.Call("startVless", Map({{"remark", EncodableValue("Home")},
                                                     {"config", EncodableValue("{}")},
                                                     {"proxy_only", EncodableValue(true)}}));
  EXPECT_EQ(harness_.ReplyTo(start), "ok: false");
  EXPECT_FALSE(harness_.service_manager->IsSessionActive()) << "a tunnel and the proxy would run at once";
  EXPECT_TRUE(harness_.manager->IsSessionActive());
}

TEST_F(ServiceStatusTest, AStoppedServiceEndsTheSessionAtTheNextTick) {
  Connect(harness_.service_tunnel);
  test::LogCapture log;
  harness_.service->Configure([](sim::SimService& service) { service.state = ipc::kServiceStopped; });
  ASSERT_TRUE(harness_.platform.Tick());
  EXPECT_EQ(LastEvent(), kDisconnected);
  const std::vector<std::string> lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[plugin] UpdateStatus: tunnel service not running"), lines.end());
  EXPECT_EQ(harness_.ReplyTo(harness_.Call("getVpnTunnelState")),
            "ok: {\"adapterPresent\": false, \"running\": false, \"tunnelReady\": false}");
}

TEST_F(ServiceStatusTest, AServiceThatStopsAnsweringIsLostAtTheThirdFailedTickInARow) {
  Connect(harness_.service_tunnel);
  const std::size_t connected_events = harness_.Events().size();
  auto answering = [this](bool serves) {
    harness_.service->Configure([serves](sim::SimService& service) { service.pipe_serves = serves; });
  };
  answering(false);
  ASSERT_TRUE(harness_.platform.Tick());
  ASSERT_TRUE(harness_.platform.Tick());
  answering(true);  // one answer in between starts the count again
  ASSERT_TRUE(harness_.platform.Tick());
  answering(false);
  ASSERT_TRUE(harness_.platform.Tick());
  ASSERT_TRUE(harness_.platform.Tick());
  harness_.Settle();
  std::vector<std::string> events = harness_.Events();
  EXPECT_EQ(events.size(), connected_events + 1);  // only the answered tick's event
  EXPECT_NE(events.back(), kDisconnected);
  test::LogCapture log;
  ASSERT_TRUE(harness_.platform.Tick());
  EXPECT_EQ(LastEvent(), kDisconnected);
  const std::vector<std::string> lines = log.Messages();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[plugin] UpdateStatus: IPC status failed repeatedly"), lines.end());
}

}  // namespace
}  // namespace varnel::test
