/*
 * Tests ServeClient, which serves one request per connection. It checks the caller, reads a frame
 * of a 4-byte command, a 4-byte length and the payload, passes it to the command handler, writes
 * the reply, flushes and disconnects. MemoryPipeInstance is fed a fixed input and counts reads,
 * writes, flushes, disconnects and bytes consumed; Request, U32 and ReplyText build and decode
 * frames. The SessionOwner passed across calls ties a running session to the user who started it,
 * so another user's later stop or start over it is refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc/command.h"
#include "service/pipe_server.h"
#include "tests/ipc/memory_stream.h"
#include "tests/service/engine_fixture.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using varnel::service::ServeClient;
using varnel::test::MemoryPipeInstance;
using varnel::test::ReplyText;
using varnel::test::Request;
using varnel::test::U32;

class ServeClientTest : public varnel::test::EngineFixture {
 protected:
  varnel::service::SessionOwner owner_;
};

TEST_F(ServeClientTest, OneRequestOneReplyThenDisconnect) {
  MemoryPipeInstance pipe(Request(4, ""));
  // Chunks of at most 3 bytes split even the 8-byte header across several reads.
  pipe.max_chunk = 3;  // partial reads are gathered
  ServeClient(pipe, *manager_, owner_);
  EXPECT_EQ(ReplyText(pipe.output), "OK running=0 tunnel=0 up=0 down=0");
  EXPECT_EQ(pipe.flushes, 1);
  EXPECT_EQ(pipe.disconnects, 1);
  EXPECT_THAT(log_.Messages(), ElementsAre("IPC server command 4 received"));
}

TEST_F(ServeClientTest, PayloadIsConsumedForEveryCommand) {
  // 8 header bytes plus the 15-byte payload are consumed and the trailing "next" stays unread. The
  // payload is read even though ping ignores it.
  MemoryPipeInstance pipe(Request(1, "ignored payload") + "next");
  ServeClient(pipe, *manager_, owner_);
  EXPECT_EQ(ReplyText(pipe.output), "OK");
  EXPECT_EQ(pipe.consumed, 8u + 15u);
}

TEST_F(ServeClientTest, RefusedCallerIsNeitherReadNorAnswered) {
  // A refused caller is disconnected before any read, with no reply or flush, and no engine
  // starts.
  MemoryPipeInstance pipe(Request(2, "0\n{}"), /*caller_allowed=*/false);
  ServeClient(pipe, *manager_, owner_);
  EXPECT_EQ(pipe.reads, 0);
  EXPECT_EQ(pipe.output, "");
  EXPECT_EQ(pipe.flushes, 0);
  EXPECT_EQ(pipe.disconnects, 1);
  EXPECT_EQ(tunnel_->starts, 0);
}

struct MalformedCase {
  const char* name;
  std::string input;
  // flushed tells whether a flush is expected even when no reply is written.
  std::string reply;  // "<none>" for a silent drop
  bool flushed;
  std::vector<std::string> log;
};

class MalformedFrameTest : public ServeClientTest, public ::testing::WithParamInterface<MalformedCase> {};

// Every case here disconnects once and starts no engine.
TEST_P(MalformedFrameTest, GetsItsReplyOrASilentDrop) {
  const MalformedCase& c = GetParam();
  MemoryPipeInstance pipe(c.input);
  ServeClient(pipe, *manager_, owner_);
  EXPECT_EQ(ReplyText(pipe.output), c.reply);
  if (c.reply == "<none>") EXPECT_EQ(pipe.output, "");
  EXPECT_EQ(pipe.flushes, c.flushed ? 1 : 0);
  EXPECT_EQ(pipe.disconnects, 1);
  EXPECT_EQ(log_.Messages(), c.log);
  EXPECT_EQ(tunnel_->starts + proxy_->starts, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, MalformedFrameTest,
    ::testing::Values(
        MalformedCase{"closed before writing", "", "<none>", false, {}},
        MalformedCase{"short command", std::string("\x04\x00", 2), "<none>", false, {}},
        MalformedCase{"short length", U32(4) + std::string("\x00", 1), "<none>", true,
                      {"IPC server command 4 received"}},
        MalformedCase{"body shorter than declared", U32(2) + U32(10) + "0\n{}", "<none>", true,
                      {"IPC server command 2 received"}},
        MalformedCase{"declared length over the limit", U32(2) + U32(0x1000001) + "0\n{}", "<none>", true,
                      {"IPC server command 2 received"}},
        MalformedCase{"unknown command", Request(9, ""), "ERR:Unknown command.", true,
                      {"IPC server command 9 received"}},
        MalformedCase{"empty start payload", Request(2, ""), "ERR:Missing VPN config.", true,
                      {"IPC server command 2 received", "IPC start (payload bytes=0)",
                       "IPC start failed: missing config"}},
        MalformedCase{"start payload of one byte", Request(2, "1"),
                      "ERR:Invalid VPN configuration. The server config could not be parsed.", true,
                      {"IPC server command 2 received", "IPC start (payload bytes=1)",
                       "IPC start: proxy-only mode through the service changes only the service account's proxy "
                       "settings",
                       "IPC start failed: Invalid VPN configuration. The server config could not be parsed."}},
        MalformedCase{"start payload of two bytes", Request(2, "0\n"),
                      "ERR:Invalid VPN configuration. The server config could not be parsed.", true,
                      {"IPC server command 2 received", "IPC start (payload bytes=2)",
                       "IPC start failed: Invalid VPN configuration. The server config could not be parsed."}}),
    [](const auto& info) {
      // Test parameter names may hold only letters, digits and underscores, so "closed before
      // writing" becomes "closed_before_writing".
      std::string name = info.param.name;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST_F(ServeClientTest, AReplyThatCannotBeWrittenStillFlushesAndDisconnects) {
  MemoryPipeInstance pipe(Request(1, ""));
  // With zero successful writes allowed, the very first write fails.
  pipe.fail_writes_after = 0;
  ServeClient(pipe, *manager_, owner_);
  EXPECT_EQ(pipe.writes, 1);  // the length header failed; the body is not attempted
  EXPECT_EQ(pipe.flushes, 1);
  EXPECT_EQ(pipe.disconnects, 1);
}

TEST_F(ServeClientTest, AConfigurationOfSixteenMebibytesReachesTheEngine) {
  // The 7-byte opening, 2-byte closing and "0\n" add 11 to the filler, so the payload lands
  // exactly on kMaxFrameBytes. This shows the limit itself is accepted.
  std::string config = "{\"k\": \"" + std::string(varnel::ipc::kMaxFrameBytes - 11, 'x') + "\"}";
  const std::string payload = "0\n" + config;
  ASSERT_EQ(payload.size(), varnel::ipc::kMaxFrameBytes);
  MemoryPipeInstance pipe(Request(2, payload));
  ServeClient(pipe, *manager_, owner_);
  EXPECT_EQ(ReplyText(pipe.output), "OK");
  ASSERT_EQ(tunnel_->configs.size(), 1u);
  EXPECT_EQ(tunnel_->configs[0], config);
}

TEST_F(ServeClientTest, TheEngineIsMadeOnlyForAVerifiedCaller) {
  int made = 0;
  // The engine callable counts how often a manager is requested.
  const auto engine = [&]() -> varnel::ConnectionManager& {
    ++made;
    return *manager_;
  };
  MemoryPipeInstance refused(Request(2, "0\n{}"), /*caller_allowed=*/false);
  ServeClient(refused, engine, owner_);
  EXPECT_EQ(made, 0);
  MemoryPipeInstance accepted(Request(4, ""));
  ServeClient(accepted, engine, owner_);
  EXPECT_EQ(made, 1);
}

// Any local user reaches the pipe: one may not end or replace another user's tunnel.
TEST_F(ServeClientTest, OnlyTheStartersUserAnAdministratorOrTheSystemEndsARunningSession) {
  const varnel::service::CallerIdentity alice{"S-1-5-21-1111-2222-3333-1001", false, false};
  const varnel::service::CallerIdentity bob{"S-1-5-21-1111-2222-3333-1002", false, false};
  const varnel::service::CallerIdentity admin{"S-1-5-21-1111-2222-3333-1003", true, false};
  const varnel::service::CallerIdentity system{"S-1-5-18", false, true};
  const varnel::service::CallerIdentity unknown{"", false, false};
  const std::string refused =
      "ERR:The running VPN session belongs to another user; only that user or an administrator may end or replace it.";
  const struct {
    const char* name;
    varnel::service::CallerIdentity starter;
    varnel::service::CallerIdentity caller;
    std::uint32_t command;  // 2 start, 3 stop
    bool allowed;
  } cases[] = {
      {"another user's stop", alice, bob, 3, false},
      {"another user's start over it", alice, bob, 2, false},
      {"an unreadable caller's stop", alice, unknown, 3, false},
      {"the same user's stop", alice, alice, 3, true},
      {"the same user's start over it", alice, alice, 2, true},
      {"an administrator's stop", alice, admin, 3, true},
      {"the system's stop", alice, system, 3, true},
      {"a stop of a session an unreadable caller started", unknown, unknown, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh owner per case keeps earlier cases' starters from affecting this one.
    varnel::service::SessionOwner owner;
    MemoryPipeInstance start(Request(2, "0\n{\"outbounds\": []}"));
    start.caller = c.starter;
    ServeClient(start, *manager_, owner);
    ASSERT_EQ(ReplyText(start.output), "OK");
    ASSERT_TRUE(manager_->IsSessionActive());
    const int starts = tunnel_->starts;
    log_.Clear();
    MemoryPipeInstance second(Request(c.command, c.command == 2 ? "0\n{\"inbounds\": []}" : ""));
    second.caller = c.caller;
    ServeClient(second, *manager_, owner);
    if (c.allowed) {
      EXPECT_EQ(ReplyText(second.output), "OK");
      EXPECT_EQ(manager_->IsSessionActive(), c.command == 2);
    } else {
      EXPECT_EQ(ReplyText(second.output), refused);
      EXPECT_TRUE(manager_->IsSessionActive());
      EXPECT_EQ(tunnel_->starts, starts);
      // A refusal is logged under the command it blocked.
      EXPECT_TRUE(log_.Has(c.command == 2 ? "IPC start refused: the running session belongs to another user"
                                          : "IPC stop refused: the running session belongs to another user"));
    }
    // Stopping directly through the manager clears the session before the next case.
    manager_->Stop();
  }
}

TEST_F(ServeClientTest, AnyUserStartsWhenNoSessionRunsAndStatusIsForEveryone) {
  varnel::service::SessionOwner owner;
  MemoryPipeInstance first(Request(2, "0\n{}"));
  ServeClient(first, *manager_, owner);
  ASSERT_EQ(ReplyText(first.output), "OK");
  // A stop through the manager leaves no running session, so a different user may start again
  // under the same owner.
  manager_->Stop();
  MemoryPipeInstance second(Request(2, "0\n{}"));
  second.caller = {"S-1-5-21-1111-2222-3333-1002", false, false};
  ServeClient(second, *manager_, owner);
  EXPECT_EQ(ReplyText(second.output), "OK");
  MemoryPipeInstance status(Request(4, ""));
  ServeClient(status, *manager_, owner);
  // rfind at position 0 checks only the prefix, since the counters depend on the fake engine.
  EXPECT_EQ(ReplyText(status.output).rfind("OK running=1", 0), 0u) << ReplyText(status.output);
}

}  // namespace
