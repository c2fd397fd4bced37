/*
 * Tests HandleCommand, which maps a numeric command onto the ConnectionManager and writes a reply
 * text. The commands are 1 for ping, 2 for start, 3 for stop and 4 for status. A start payload is
 * a mode digit (0 tunnel, 1 proxy), a newline and the configuration. Each test inspects the
 * fixture's fake engines for starts, stops and the configuration handed over, and compares the
 * captured log message by message. Every call here returns true, refused and unknown commands
 * included; the outcome travels in the reply's OK or ERR: prefix.
 */
#include "service/command_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/service/engine_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using varnel::service::HandleCommand;

class HandleCommandTest : public varnel::test::EngineFixture {
 protected:
  // Seeding the reply with "unset" makes a handler that never writes it fail the comparison.
  std::string Handle(std::uint32_t command, const std::string& payload = std::string()) {
    std::string reply = "unset";
    EXPECT_TRUE(HandleCommand(*manager_, command, payload, caller_, owner_, &reply));
    return reply;
  }
  // An ordinary user: the two flags, administrator and system, are both false.
  const varnel::service::CallerIdentity caller_{"S-1-5-21-1111-2222-3333-1001", false, false};
  varnel::service::SessionOwner owner_;
};

TEST_F(HandleCommandTest, PingAnswersOk) {
  EXPECT_EQ(Handle(1), "OK");
  EXPECT_THAT(log_.Messages(), ElementsAre("IPC ping"));
}

TEST_F(HandleCommandTest, StatusWhenNothingRuns) {
  EXPECT_EQ(Handle(4), "OK running=0 tunnel=0 up=0 down=0");
  EXPECT_THAT(log_.Messages(), IsEmpty());
}

TEST_F(HandleCommandTest, TunnelSessionStatusFollowsTheConnectedFlag) {
  // The logged byte count covers the whole payload: the 17-byte configuration plus "0\n" gives 19.
  // The engine receives only the part after the newline.
  EXPECT_EQ(Handle(2, "0\n{\"outbounds\": []}"), "OK");
  EXPECT_EQ(tunnel_->configs.back(), "{\"outbounds\": []}");
  // In tunnel mode, tunnel=1 waits for the engine's connected flag, and the counters come from the
  // engine.
  EXPECT_EQ(Handle(4), "OK running=1 tunnel=0 up=0 down=0");
  tunnel_->connected = true;
  tunnel_->uplink = 120;
  tunnel_->downlink = 950;
  EXPECT_EQ(Handle(4), "OK running=1 tunnel=1 up=120 down=950");
  EXPECT_THAT(log_.Messages(), ElementsAre("IPC start (payload bytes=19)", "IPC start accepted"));
}

TEST_F(HandleCommandTest, ProxySessionIsReadyAsSoonAsItRuns) {
  // The fixture zeroes only the tunnel's counters, so 100 and 200 are the fake proxy's own totals.
  // Proxy mode reports tunnel=1 at once.
  EXPECT_EQ(Handle(2, "1\n{}"), "OK");
  EXPECT_EQ(proxy_->starts, 1);
  EXPECT_EQ(Handle(4), "OK running=1 tunnel=1 up=100 down=200");
  EXPECT_EQ(Handle(3), "OK");
  EXPECT_EQ(proxy_->stops, 1);
  // The engine still holds the ended session's totals; the reply does not carry them.
  EXPECT_EQ(Handle(4), "OK running=0 tunnel=0 up=0 down=0");
}

TEST_F(HandleCommandTest, StopEndsATunnelSession) {
  // Clearing the log leaves only the stop's own message to compare.
  ASSERT_EQ(Handle(2, "0\n{}"), "OK");
  log_.Clear();
  EXPECT_EQ(Handle(3), "OK");
  EXPECT_GE(tunnel_->stops, 1);
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_THAT(log_.Messages(), ElementsAre("IPC stop"));
}

TEST_F(HandleCommandTest, EmptyStartPayloadNeverReachesTheEngine) {
  // An empty payload is refused before any engine is touched.
  EXPECT_EQ(Handle(2, ""), "ERR:Missing VPN config.");
  EXPECT_EQ(tunnel_->starts, 0);
  EXPECT_EQ(proxy_->starts, 0);
  EXPECT_THAT(log_.Messages(), ElementsAre("IPC start (payload bytes=0)", "IPC start failed: missing config"));
}

TEST_F(HandleCommandTest, RefusedStartsRelayTheEngineText) {
  struct Case {
    std::string payload;
    std::string reply;
    std::vector<std::string> log;
  };
  tunnel_->start_result = "xray.exe not found.";
  const std::string proxy_note =
      "IPC start: proxy-only mode through the service changes only the service account's proxy settings";
  // Both "1\n" and "1" select proxy mode, log the proxy note and then fail the manager's parse of
  // the empty configuration. In tunnel mode "{}" reaches the fake tunnel, and its start_result
  // text is relayed after "ERR:".
  const Case cases[] = {
      // proxy mode with an empty configuration: the manager's own refusal
      {"1\n", "ERR:Invalid VPN configuration. The server config could not be parsed.",
       {"IPC start (payload bytes=2)", proxy_note,
        "IPC start failed: Invalid VPN configuration. The server config could not be parsed."}},
      {"1", "ERR:Invalid VPN configuration. The server config could not be parsed.",
       {"IPC start (payload bytes=1)", proxy_note,
        "IPC start failed: Invalid VPN configuration. The server config could not be parsed."}},
      {"0\n{}", "ERR:xray.exe not found.", {"IPC start (payload bytes=4)", "IPC start failed: xray.exe not found."}},
  };
  for (const Case& c : cases) {
    log_.Clear();
    EXPECT_EQ(Handle(2, c.payload), c.reply) << c.payload;
    EXPECT_EQ(log_.Messages(), c.log) << c.payload;
  }
}

TEST_F(HandleCommandTest, AManagerWithoutEnginesRefusesWithItsOwnText) {
  // Without engines, each mode's start is refused with its own text, while status still answers.
  varnel::ConnectionManager bare(nullptr, std::unique_ptr<varnel::TunnelEngine>());
  std::string reply;
  ASSERT_TRUE(HandleCommand(bare, 2, "1\n{}", caller_, owner_, &reply));
  EXPECT_EQ(reply, "ERR:Proxy service is unavailable.");
  ASSERT_TRUE(HandleCommand(bare, 2, "0\n{}", caller_, owner_, &reply));
  EXPECT_EQ(reply, "ERR:VPN service is unavailable.");
  ASSERT_TRUE(HandleCommand(bare, 4, "", caller_, owner_, &reply));
  EXPECT_EQ(reply, "OK running=0 tunnel=0 up=0 down=0");
}

TEST_F(HandleCommandTest, UnknownCommandsAreAnsweredWithoutLogging) {
  // The list includes 0, numbers just past the known ones and the largest 32-bit value; none is
  // logged or reaches an engine.
  for (std::uint32_t command : {0u, 5u, 9u, 0xFFFFFFFFu}) {
    EXPECT_EQ(Handle(command, "payload"), "ERR:Unknown command.");
  }
  EXPECT_THAT(log_.Messages(), IsEmpty());
  EXPECT_EQ(tunnel_->starts, 0);
}

}  // namespace
