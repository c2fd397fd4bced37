/*
 * Checks the wire framing against in-memory streams whose chunk sizes and failure points each test
 * sets. ReadExact must gather partial reads and stop on a short or failing read. WriteAll must
 * repeat short writes and stop on failure or zero progress. Requests carry little-endian command
 * and length words before the payload. A framed message must not exceed kMaxFrameBytes and must
 * leave the text untouched on any failure.
 */
#include "ipc/framing.h"

#include <gtest/gtest.h>

#include "ipc/command.h"
#include "tests/ipc/memory_stream.h"

namespace {

using varnel::ipc::kMaxFrameBytes;
using varnel::ipc::ReadExact;
using varnel::ipc::ReadFramedMessage;
using varnel::ipc::WriteAll;
using varnel::ipc::WriteRequest;
using varnel::test::MemoryStream;
using varnel::test::U32;

TEST(ReadExactTest, GathersPartialReads) {
  MemoryStream stream("abcdefgh");
  stream.max_chunk = 3;
  char buffer[8];
  ASSERT_TRUE(ReadExact(stream, buffer, 8));
  EXPECT_EQ(std::string(buffer, 8), "abcdefgh");
  // 8 bytes in chunks of at most 3 arrive as 3, 3 and 2: three calls.
  EXPECT_EQ(stream.reads, 3);
}

TEST(ReadExactTest, ClosedPeerOrFailedCallEndsTheRead) {
  char buffer[8];
  MemoryStream closed("abc");
  // The fourth read gets 0 bytes from the exhausted input and must end the read instead of being
  // retried.
  EXPECT_FALSE(ReadExact(closed, buffer, 8));
  MemoryStream failing("abcdefgh");
  failing.max_chunk = 2;
  failing.fail_reads_after = 1;
  EXPECT_FALSE(ReadExact(failing, buffer, 8));
  // The first call delivers 2 bytes and the second fails, so only those 2 are consumed.
  EXPECT_EQ(failing.consumed, 2u);
}

TEST(WriteAllTest, RepeatsShortWritesAndStopsAtAFailure) {
  MemoryStream stream;
  stream.accept_chunk = 2;
  ASSERT_TRUE(WriteAll(stream, "hello", 5));
  EXPECT_EQ(stream.output, "hello");
  // 5 bytes at 2 per call go out as 2, 2 and 1.
  EXPECT_EQ(stream.writes, 3);

  MemoryStream failing;
  failing.accept_chunk = 2;
  failing.fail_writes_after = 1;
  EXPECT_FALSE(WriteAll(failing, "hello", 5));
  EXPECT_EQ(failing.output, "he");
}

TEST(WriteAllTest, AWriteThatAcceptsNothingFailsInsteadOfSpinning) {
  MemoryStream stream;
  stream.accept_chunk = 0;
  EXPECT_FALSE(WriteAll(stream, "x", 1));
  EXPECT_EQ(stream.writes, 1);
}

TEST(WriteRequestTest, LittleEndianHeadersThenPayload) {
  MemoryStream stream;
  ASSERT_TRUE(WriteRequest(stream, 0x01020304, "xyz"));
  // 0x01020304 goes out low byte first as 04 03 02 01, then the length 3 in the same order, then
  // the payload.
  EXPECT_EQ(stream.output, std::string("\x04\x03\x02\x01\x03\x00\x00\x00xyz", 11));

  MemoryStream empty;
  ASSERT_TRUE(WriteRequest(empty, 4, ""));
  EXPECT_EQ(empty.output, std::string("\x04\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(empty.writes, 2);  // no body call for an empty payload
}

TEST(ReadFramedMessageTest, ReadsTextsOfAnyContent) {
  const std::string binary("\0\xff\r\nOK", 6);
  MemoryStream stream(U32(6) + binary);
  // One byte per read, with NUL, 0xFF and CR LF in the body, shows that the length header alone
  // decides where the text ends.
  stream.max_chunk = 1;
  std::string text = "old";
  ASSERT_TRUE(ReadFramedMessage(stream, &text));
  EXPECT_EQ(text, binary);
}

TEST(ReadFramedMessageTest, ZeroLengthIsAnEmptyText) {
  MemoryStream stream(U32(0) + "trailing");
  std::string text = "old";
  ASSERT_TRUE(ReadFramedMessage(stream, &text));
  EXPECT_EQ(text, "");
  // Only the 4 header bytes are consumed; the bytes after a zero length stay unread.
  EXPECT_EQ(stream.consumed, 4u);
}

TEST(ReadFramedMessageTest, FailuresLeaveTheTextAlone) {
  struct Case {
    const char* name;
    std::string input;
  };
  const Case cases[] = {
      {"short header", std::string("\x05\x00", 2)},
      {"no header", ""},
      {"short body", U32(5) + "abc"},
  };
  for (const Case& c : cases) {
    MemoryStream stream(c.input);
    std::string text = "old";
    EXPECT_FALSE(ReadFramedMessage(stream, &text)) << c.name;
    EXPECT_EQ(text, "old") << c.name;
  }
}

TEST(ReadFramedMessageTest, SixteenMebibytesIsTheLargestFrame) {
  const std::string body(kMaxFrameBytes, 'a');
  MemoryStream largest(U32(kMaxFrameBytes) + body);
  std::string text;
  ASSERT_TRUE(ReadFramedMessage(largest, &text));
  EXPECT_EQ(text.size(), kMaxFrameBytes);

  // One more is refused before a single body byte is read.
  MemoryStream over(U32(kMaxFrameBytes + 1) + body + "a");
  text = "old";
  EXPECT_FALSE(ReadFramedMessage(over, &text));
  EXPECT_EQ(text, "old");
  // Consuming only 4 bytes shows the length is checked against the limit before any body read.
  EXPECT_EQ(over.consumed, 4u);

  // The largest 32-bit length is refused on the header alone; this stream holds no body at all.
  MemoryStream huge(U32(0xFFFFFFFFu));
  EXPECT_FALSE(ReadFramedMessage(huge, &text));
  EXPECT_EQ(huge.consumed, 4u);
}

TEST(CommandWordTest, NamesEveryValue) {
  using varnel::ipc::CommandWord;
  // Values 1 to 4 have words, while 0 and 9, outside that range, both give "unknown".
  EXPECT_STREQ(CommandWord(1), "ping");
  EXPECT_STREQ(CommandWord(2), "start");
  EXPECT_STREQ(CommandWord(3), "stop");
  EXPECT_STREQ(CommandWord(4), "status");
  EXPECT_STREQ(CommandWord(0), "unknown");
  EXPECT_STREQ(CommandWord(9), "unknown");
}

}  // namespace
