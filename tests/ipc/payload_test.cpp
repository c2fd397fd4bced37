/*
 * Checks the status and start payload codecs. FormatStatusReply must give an exact text.
 * ParseStatusText must read replies leniently and refuse any reply that does not begin with "OK",
 * copying the reply into the error. BuildStartPayload and DecodeStartPayload put a one-character
 * proxy flag and one separator byte before the configuration bytes.
 */
#include <gtest/gtest.h>

#include <limits>

#include "ipc/start_payload.h"
#include "ipc/status_payload.h"

namespace {

using varnel::ipc::BuildStartPayload;
using varnel::ipc::DecodeStartPayload;
using varnel::ipc::FormatStatusReply;
using varnel::ipc::ParseStatusText;
using varnel::ipc::StatusPayload;

TEST(StatusReplyTest, ExactTextForFlagsAndCounters) {
  EXPECT_EQ(FormatStatusReply(true, true, 120, 950), "OK running=1 tunnel=1 up=120 down=950");
  EXPECT_EQ(FormatStatusReply(false, false, 0, 0), "OK running=0 tunnel=0 up=0 down=0");
  // Counters are signed 64-bit, so -5 and INT64_MAX are printed unchanged.
  EXPECT_EQ(FormatStatusReply(true, false, -5, std::numeric_limits<std::int64_t>::max()),
            "OK running=1 tunnel=0 up=-5 down=9223372036854775807");
}

struct ParseCase {
  const char* reply;
  bool running;
  bool tunnel;
  std::int64_t up;
  std::int64_t down;
};

class ParseStatusTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseStatusTest, Decodes) {
  const ParseCase c = GetParam();
  StatusPayload status;
  // Parsing replaces every field, so this 77 must not survive even when the reply has no up value.
  status.upBytes = 77;  // replaced wholesale
  std::string error = "untouched";
  ASSERT_TRUE(ParseStatusText(c.reply, &status, &error));
  EXPECT_EQ(status.running, c.running);
  EXPECT_EQ(status.tunnelReady, c.tunnel);
  EXPECT_EQ(status.upBytes, c.up);
  EXPECT_EQ(status.downBytes, c.down);
  EXPECT_EQ(error, "untouched");
}

// Each case pins a rule. Only the exact value 1 sets a flag, so "true" and "01" do not. A count
// that starts with no digits is 0, but "12kb" keeps 12 and "+7" gives 7. The last repeat of a key
// wins. A value beyond 64 bits gives 0, while INT64_MIN is kept. Keys are case-sensitive, so
// "up==3" sets nothing. Tabs, CR and LF separate pairs. Nothing need separate "OK" from the first
// pair.
INSTANTIATE_TEST_SUITE_P(
    Replies, ParseStatusTest,
    ::testing::Values(
        ParseCase{"OK running=1 tunnel=1 up=120 down=950", true, true, 120, 950},
        ParseCase{"OK running=0 tunnel=0 up=0 down=0", false, false, 0, 0},
        ParseCase{"OK", false, false, 0, 0},
        ParseCase{"OK running=true up=abc down=-5 extra=1 novalue", false, false, 0, -5},
        ParseCase{"OK running=01 tunnel=1", false, true, 0, 0},
        ParseCase{"OK\trunning=1\r\n  up=12kb   down=+7", true, false, 12, 7},
        ParseCase{"OK up=1 up=2 running=1 running=0", false, false, 2, 0},
        ParseCase{"OK up=99999999999999999999 down=-9223372036854775808", false, false, 0,
                  std::numeric_limits<std::int64_t>::min()},
        ParseCase{"OK Running=1 UP=5 up==3", false, false, 0, 0},
        ParseCase{"OKrunning=1", true, false, 0, 0}));

// A refusal leaves the status as it was (upBytes stays 5) and copies the whole reply into the
// error. The "OK" prefix is case-sensitive.
TEST(ParseStatusTest, ARefusalCarriesTheWholeReply) {
  for (const char* reply : {"ERR:boom", "", "O", "ok running=1", "Okay"}) {
    StatusPayload status;
    status.upBytes = 5;
    std::string error = "untouched";
    EXPECT_FALSE(ParseStatusText(reply, &status, &error)) << reply;
    EXPECT_EQ(error, reply);
    EXPECT_EQ(status.upBytes, 5);
  }
  // Both outputs may be null, and the result is still reported.
  EXPECT_FALSE(ParseStatusText("nope", nullptr, nullptr));
  EXPECT_TRUE(ParseStatusText("OK up=1", nullptr, nullptr));
}

TEST(ParseStatusTest, ErrorAliasingTheReplyIsLeftAsItIs) {
  std::string reply = "bad reply";
  // The error and the reply are the same string here, and a refusal must leave it as it was.
  EXPECT_FALSE(ParseStatusText(reply, nullptr, &reply));
  EXPECT_EQ(reply, "bad reply");
}

TEST(StartPayloadTest, FlagLineFeedThenTheConfigurationUnchanged) {
  EXPECT_EQ(BuildStartPayload("{\"a\":1}", true), "1\n{\"a\":1}");
  EXPECT_EQ(BuildStartPayload("", false), "0\n");
  const std::string binary("{\0\xff}", 4);
  EXPECT_EQ(BuildStartPayload(binary, false), "0\n" + binary);
}

struct DecodeCase {
  std::string payload;
  bool proxy_only;
  std::string config;
};

// The flag is read from the first byte and the next byte is dropped whatever it is, so "1X{}"
// yields "{}". "1" alone gives an empty configuration, and a second line feed belongs to the
// configuration.
TEST(StartPayloadTest, DecodeRules) {
  const DecodeCase cases[] = {
      {"1\n{}", true, "{}"},
      {"0\n{}", false, "{}"},
      {"2\n{}", false, "{}"},    // only the digit 1 selects proxy mode
      {"1X{}", true, "{}"},      // the separator is not examined
      {"1", true, ""},
      {"1\n", true, ""},
      {"0\n\n{}", false, "\n{}"},
  };
  for (const DecodeCase& c : cases) {
    const auto request = DecodeStartPayload(c.payload);
    EXPECT_EQ(request.proxy_only, c.proxy_only) << c.payload;
    EXPECT_EQ(request.config, c.config) << c.payload;
  }
  const std::string config = "{\"x\": \"\xc3\xa9\"}";
  // A round trip keeps UTF-8 bytes in the configuration unchanged.
  EXPECT_EQ(DecodeStartPayload(BuildStartPayload(config, true)).config, config);
}

}  // namespace
