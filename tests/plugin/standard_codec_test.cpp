// Our standard codec against the bytes Dart's StandardMessageCodec and
// StandardMethodCodec write and read, worked out from the format by hand.
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using flutter::EncodableList;
using flutter::EncodableMap;
using flutter::EncodableValue;
using Bytes = std::vector<uint8_t>;

// Spaces are ignored, then each pair of hex digits becomes one byte; a trailing lone digit is
// dropped because the loop needs two digits left, so "03 0100" gives the three bytes 03 01 00.
Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

// The raw characters only, with no length prefix or terminator, so callers add the size byte
// themselves.
Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

// Joins the parts in the order given, letting tests spell a message as header bytes, text, header
// bytes.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// Both accessors return the library's shared codec instances; nothing here builds its own.
const flutter::StandardMethodCodec& Method() { return flutter::StandardMethodCodec::GetInstance(); }
const flutter::StandardMessageCodec& Message() { return flutter::StandardMessageCodec::GetInstance(); }

TEST(StandardCodec, ValuesAreWrittenAsDartWritesThem) {
  // Each case is checked both ways, encoding must give exactly these bytes and decoding them must
  // give an equal value; fixed-width numbers are little-endian, so int32 -2 becomes fe ff ff ff,
  // and sized values carry a size byte before their content.
  const struct {
    const char* what;
    EncodableValue value;
    Bytes bytes;
  } cases[] = {
      {"null", EncodableValue(), FromHex("00")},
      {"true", EncodableValue(true), FromHex("01")},
      {"false", EncodableValue(false), FromHex("02")},
      {"int32", EncodableValue(int32_t{-2}), FromHex("03 feffffff")},
      {"int64", EncodableValue(int64_t{5000000000}), FromHex("04 00f2052a01000000")},
      // After the type byte, padding up to a multiple of 8 from the message's start.
      {"double", EncodableValue(2.5), FromHex("06 00000000000000 0000000000000440")},
      {"string", EncodableValue(std::string("OK")), FromHex("07 02 4f4b")},
      {"utf-8 string", EncodableValue(std::string("\xc3\xa9")), FromHex("07 02 c3a9")},
      {"bytes", EncodableValue(Bytes{1, 2, 3}), FromHex("08 03 010203")},
      {"int32 list", EncodableValue(std::vector<int32_t>{7}), FromHex("09 01 0000 07000000")},
      {"float64 list", EncodableValue(std::vector<double>{1.0}), FromHex("0b 01 000000000000 000000000000f03f")},
      {"list", EncodableValue(EncodableList{EncodableValue(int32_t{1}), EncodableValue(2.5)}),
       FromHex("0c 02 03 01000000 06 0000000000000440")},
      {"map", EncodableValue(EncodableMap{{EncodableValue("a"), EncodableValue(true)}}), FromHex("0d 01 07 01 61 01")},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the case's name, since all cases share one
    // loop.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(*Message().EncodeMessage(c.value), c.bytes);
    const std::unique_ptr<EncodableValue> decoded = Message().DecodeMessage(c.bytes);
    ASSERT_NE(decoded, nullptr);
    EXPECT_TRUE(*decoded == c.value);
  }
}

TEST(StandardCodec, SizesTakeOneThreeOrFiveBytes) {
  // Sizes on either side of the two thresholds at which the size prefix grows.
  for (size_t size : {size_t{253}, size_t{254}, size_t{0xffff}, size_t{0x10000}}) {
    SCOPED_TRACE(size);
    const std::string text(size, 'x');
    const Bytes bytes = *Message().EncodeMessage(EncodableValue(text));
    // Type byte plus size prefix: under 254 the size is one byte (header 2); from 254 to 0xffff a
    // 254 marker and two little-endian bytes (header 4); beyond that a 255 marker and four bytes
    // (header 6), so 254 gives 07 fe fe00 and 0x10000 gives 07 ff 00000100.
    const size_t header = size < 254 ? 2 : size <= 0xffff ? 4 : 6;
    ASSERT_EQ(bytes.size(), header + size);
    if (size == 254) EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 4), FromHex("07 fe fe00"));
    if (size == 0x10000) EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + 6), FromHex("07 ff 00000100"));
    EXPECT_TRUE(*Message().DecodeMessage(bytes) == EncodableValue(text));
  }
}

TEST(StandardCodec, MethodCallsAndEnvelopesAsTheChannelsCarryThem) {
  // What Dart sends for invokeMethod('getVpnTunnelState') and for listening to the stream.
  const Bytes state_call = Cat({FromHex("07 11"), Text("getVpnTunnelState"), FromHex("00")});
  // A method call is a string value for the name followed by one value for the arguments; 0x11 is
  // the 17 characters of the name and the final 00 is null arguments.
  std::unique_ptr<flutter::MethodCall<EncodableValue>> call = Method().DecodeMethodCall(state_call);
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->method_name(), "getVpnTunnelState");
  EXPECT_TRUE(call->arguments()->IsNull());
  // Re-encoding the decoded call must reproduce the incoming bytes exactly.
  EXPECT_EQ(*Method().EncodeMethodCall(*call), state_call);

  // Name "startVpn" (size 8), then a map of two entries: "proxyOnly" (size 9) to true, and
  // "config" (size 6) to the two-character string "{}".
  const Bytes start = Cat({FromHex("07 08"), Text("startVpn"), FromHex("0d 02 07 09"), Text("proxyOnly"), FromHex("01 07 06"),
                           Text("config"), FromHex("07 02"), Text("{}")});
  call = Method().DecodeMethodCall(start);
  ASSERT_NE(call, nullptr);
  // std::get throws if the arguments did not decode to a map, which would fail the test rather
  // than read garbage.
  const EncodableMap& arguments = std::get<EncodableMap>(*call->arguments());
  EXPECT_TRUE(arguments.at(EncodableValue("config")) == EncodableValue("{}"));
  EXPECT_TRUE(arguments.at(EncodableValue("proxyOnly")) == EncodableValue(true));

  const EncodableValue ok("OK");
  // A success envelope is a 00 byte followed by the encoded result, and with no result the value
  // written is null, giving 00 00.
  EXPECT_EQ(*Method().EncodeSuccessEnvelope(&ok), FromHex("00 07 02 4f4b"));
  EXPECT_EQ(*Method().EncodeSuccessEnvelope(), FromHex("00 00"));
  // An error envelope is 01 followed by code, message and details in that order; omitted details
  // are written as null.
  EXPECT_EQ(*Method().EncodeErrorEnvelope("START_FAILED", "boom"),
            Cat({FromHex("01 07 0c"), Text("START_FAILED"), FromHex("07 04"), Text("boom"), FromHex("00")}));
  // No message goes as null.
  EXPECT_EQ(*Method().EncodeErrorEnvelope("X"), FromHex("01 07 01 58 00 00"));
}

// Turns whichever outcome the codec delivers into one line of text; a success result is read with
// std::get<std::string>, so these tests only ever reply with a string or nothing.
class RecordingResult : public flutter::MethodResult<EncodableValue> {
 public:
  std::string seen;

 protected:
  void SuccessInternal(const EncodableValue* result) override {
    seen = result ? "success " + std::get<std::string>(*result) : "success";
  }
  void ErrorInternal(const std::string& code, const std::string& message, const EncodableValue* details) override {
    // An empty message shows as "[]", and details are only noted as present, not printed.
    seen = "error " + code + " [" + message + "]" + (details ? " details" : "");
  }
  void NotImplementedInternal() override { seen = "not implemented"; }
};

// ok is what the decoder reports; on every false row the result is never reached, so seen stays as
// constructed.
TEST(StandardCodec, ReplyEnvelopesReachTheResult) {
  const struct {
    Bytes bytes;
    bool ok;
    const char* seen;
  } cases[] = {
      {FromHex("00 07 02 4f4b"), true, "success OK"},
      {FromHex("00 00"), true, "success"},
      {Cat({FromHex("01 07 01 58 07 02 6869 00")}), true, "error X [hi]"},
      {Cat({FromHex("01 07 01 58 00 01")}), true, "error X [] details"},
      // A stack trace Dart may add after the details.
      {Cat({FromHex("01 07 01 58 00 00 07 01 74")}), true, "error X []"},
      {FromHex(""), false, ""},
      {FromHex("02 00"), false, ""},
      {FromHex("00 07 05 4f4b"), false, ""},
      {FromHex("01 03 01000000 00 00"), false, ""},
  };
  // A fresh result per case, so a row cannot pass on text left by the one before.
  for (const auto& c : cases) {
    RecordingResult result;
    EXPECT_EQ(Method().DecodeAndProcessResponseEnvelope(c.bytes.data(), c.bytes.size(), &result), c.ok);
    EXPECT_EQ(result.seen, c.seen);
  }
}

// Each case must decode to nullptr; the two four-billion-item rows carry the 255 marker and a huge
// four-byte count with almost no data behind it.
TEST(StandardCodec, MalformedMessagesAreRefusedWithoutReadingPastTheirEnd) {
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"empty", {}},
      {"truncated int32", FromHex("03 0100")},
      {"unknown type", FromHex("0f")},
      {"string longer than the message", FromHex("07 05 4142")},
      {"list claiming four billion items", FromHex("0c ff ffffffff 00")},
      {"int64 list claiming four billion items", FromHex("0a ff ffffffff")},
      {"map missing its value", FromHex("0d 01 00")},
      {"trailing bytes", FromHex("00 00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(Message().DecodeMessage(c.bytes), nullptr);
  }
  EXPECT_EQ(Method().DecodeMethodCall(FromHex("03 01000000 00")), nullptr);  // the name is not a text
  EXPECT_EQ(Method().DecodeMethodCall(FromHex("07 01 61")), nullptr);        // no arguments value
  EXPECT_EQ(Method().DecodeMethodCall(FromHex("07 01 61 00 00")), nullptr);  // more than a call
}

TEST(StandardCodec, NestedValuesRoundTrip) {
  // Mixes value kinds, nested lists, a null inside a list and a map key that is an int32 rather
  // than a string, so the round trip exercises every branch used above at once.
  EncodableMap status{{EncodableValue("state"), EncodableValue("CONNECTED")},
                      {EncodableValue("up"), EncodableValue(int64_t{1} << 40)},
                      {EncodableValue("ratios"), EncodableValue(std::vector<double>{0.5, 0.25})},
                      {EncodableValue("events"), EncodableValue(EncodableList{EncodableValue(), EncodableValue(1.5)})},
                      {EncodableValue(int32_t{7}), EncodableValue(std::vector<float>{1.5f})}};
  const Bytes bytes = *Message().EncodeMessage(EncodableValue(status));
  const std::unique_ptr<EncodableValue> back = Message().DecodeMessage(bytes);
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(*back == EncodableValue(status));
  // LongValue widens an int32 to 64 bits and returns an int64 unchanged.
  EXPECT_EQ(EncodableValue(int32_t{3}).LongValue(), 3);
  EXPECT_EQ(EncodableValue(int64_t{1} << 40).LongValue(), int64_t{1} << 40);
}

}  // namespace
