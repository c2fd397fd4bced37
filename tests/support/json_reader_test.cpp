// The configuration reader must split text where Xray's decoder does: strings with
// escapes, comments, nesting; and refuse structure Xray would refuse.
#include "engine/support/json_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace varnel::json {
namespace {

// Lists every member of the root object as the raw key and value texts; Span::In cuts them from
// text, so keys keep their quotes.
std::vector<std::pair<std::string, std::string>> Members(const std::string& text) {
  std::vector<std::pair<std::string, std::string>> out;
  MemberReader reader(text, RootObject(text));
  Member m;
  while (reader.Next(&m)) out.emplace_back(std::string(m.key.In(text)), std::string(m.value.In(text)));
  return out;
}

TEST(JsonReader, MembersWithCommentsStringsAndNesting) {
  const std::string text =
      "/* lead { */ # hash {\n{ \"a\" : 1, // x: [\n \"b\\\"]\": \"v}\\\\\", \"c\": {\"d\": [1, {\"e\": \"]\"}]},"
      " \"f\": [ /* ] */ ], \"g\": null }";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"\"a\"", "1"},
      {"\"b\\\"]\"", "\"v}\\\\\""},
      {"\"c\"", "{\"d\": [1, {\"e\": \"]\"}]}"},
      {"\"f\"", "[ /* ] */ ]"},
      {"\"g\"", "null"},
  };
  EXPECT_EQ(Members(text), expected);
  MemberReader reader(text, RootObject(text));
  Member m;
  // Reading until Next fails must leave complete() true, so the whole object was consumed and none
  // of it was rejected.
  while (reader.Next(&m)) {
  }
  EXPECT_TRUE(reader.complete());
}

TEST(JsonReader, ElementsOfAnArray) {
  const std::string text = R"([ "x,]", {"a": [1, 2]} , 3 ,[]])";
  std::vector<std::string> elements;
  // Offset 0 is the opening '['; elements come back without the spaces around them.
  ElementReader reader(text, 0);
  Span e;
  while (reader.Next(&e)) elements.emplace_back(e.In(text));
  EXPECT_EQ(elements, (std::vector<std::string>{"\"x,]\"", "{\"a\": [1, 2]}", "3", "[]"}));
  EXPECT_TRUE(reader.complete());
}

TEST(JsonReader, ValueEndRefusesWhatXrayRefuses) {
  const struct {
    const char* text;
    bool whole;
  } cases[] = {
      {R"({"a": [1, {"b": "c"}], "d": true})", true},
      {"{\"a\": 1 // comment with } and ]\n}", true},
      {R"({"a": 1,})", false},         // trailing comma
      {R"([1, 2,])", false},
      {R"({"a" 1})", false},           // no colon
      {R"({"a": [1}})", false},        // mismatched closer
      {R"({"a": "b" "c": 1})", false}, // no comma
      {R"({"a": "unterminated})", false},
      {R"({"a": 1 /* never closed })", false},
      {R"({1: 2})", false},            // key not a string
      {R"({"a": })", false},
      {R"({"a": 1)", false},
  };
  for (const auto& c : cases) {
    const std::string text = c.text;
    // A value is whole only when ValueEnd reaches the end of the text; every malformed case must
    // stop short of it.
    EXPECT_EQ(ValueEnd(text, 0) == text.size(), c.whole) << text;
  }
}

TEST(JsonReader, NestingStopsWhereXraysDecoderStops) {
  // Depth 10000 is accepted and ends at 20000, the full length. Depth 10001 gives npos, and so do
  // 16 MiB of unclosed '[' characters.
  const auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_EQ(ValueEnd(nested(10000), 0), 20000u);
  EXPECT_EQ(ValueEnd(nested(10001), 0), npos);
  EXPECT_EQ(ValueEnd(std::string(16u << 20, '['), 0), npos);
}

TEST(JsonReader, RootObjectAndMemberLookups) {
  // The offset skips two spaces and the "// c" comment line: 2 + 4 + 1 = 7, the position of '{'.
  EXPECT_EQ(RootObject("  // c\n{}"), 7u);
  EXPECT_EQ(RootObject("[{}]"), npos);
  EXPECT_EQ(RootObject("\xef\xbb\xbf{}"), npos);  // Xray refuses a byte-order mark
  EXPECT_EQ(RootObject(""), npos);

  const std::string text = R"({"Port": 1, "x": 2, "port": "3"})";
  // Keys match without regard to case and the last match wins, so "port" beats "Port"; "por" does
  // not match as a prefix.
  const std::optional<Member> last = LastMember(text, 0, "PORT");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->value.In(text), "\"3\"");
  EXPECT_FALSE(LastMember(text, 0, "por"));
}

TEST(JsonReader, PortDigits) {
  const struct {
    const char* value;
    const char* digits;  // nullptr: no port
  } cases[] = {
      {"1080", "1080"}, {"\"1080\"", "1080"}, {"001", "001"}, {"\"1000-2000\"", nullptr}, {"-1", nullptr},
      {"1.5", nullptr}, {"\"\"", nullptr},    {"null", nullptr}, {"\"env:PORT\"", nullptr},
  };
  // Only bare digits or digits in quotes count as a port, leading zeros kept; ranges, signs,
  // fractions, empty strings, null and env references give no port.
  for (const auto& c : cases) {
    const std::string text = c.value;
    const std::optional<Span> digits = PortDigits(text, Span{0, text.size()});
    if (c.digits == nullptr) {
      EXPECT_FALSE(digits) << text;
    } else {
      ASSERT_TRUE(digits) << text;
      EXPECT_EQ(digits->In(text), c.digits);
    }
  }
}

}  // namespace
}  // namespace varnel::json
