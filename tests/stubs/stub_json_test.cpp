/*
 * Tests the comment stripper and the strict parser in two ways. A table of accept/reject cases
 * runs each entry as its own parameterized test. Focused tests then cover the stripped text, the
 * built tree, surrogate decoding, error positions and reuse of an output Value. The table passes a
 * null out, so it checks only validity and that each rejection comes with a message.
 */
#include "stub_json.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Labels become test names through the name generator, so each must be unique and use only
// letters, digits and underscores. valid is the expected result of ParseWithComments.
struct Case {
  const char* label;
  std::string text;
  bool valid;  // after comment removal
};

// Lets gtest print a failing parameter by its label instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.label; }

class StubJsonCases : public ::testing::TestWithParam<Case> {};

TEST_P(StubJsonCases, AcceptsOrRejects) {
  const Case& c = GetParam();
  std::string error;
  const bool ok = stub_json::ParseWithComments(c.text, nullptr, &error);
  EXPECT_EQ(ok, c.valid) << c.label << ": " << error;
  if (!ok) {
    // Each failing path must leave a message; a blank error would hide the cause.
    EXPECT_FALSE(error.empty());
  }
}

// Some cases need a note. "only_comment" strips to whitespace and fails as empty input.
// "comment_hides_trailing_comma_not" shows that removing a comment does not excuse the comma
// before it. "single_slash" shows that a lone '/' is not a comment. The two nesting cases sit on
// either side of the 201-level limit.
const Case kCases[] = {
    {"empty_object", "{}", true},
    {"empty_array", "[]", true},
    {"scalar_top_level", "42", true},
    {"string_top_level", "\"x\"", true},
    {"literals", "[true, false, null]", true},
    {"whitespace_all_kinds", " \t\r\n{ \"a\" :\r\n 1 }\n", true},
    {"nested",
     R"({"inbounds":[{"port":1080,"protocol":"socks","settings":{"udp":true,"list":[[1],[2,[3]]]}}]})",
     true},
    {"numbers_good", "[0, -0, 1, -12, 3.25, 1e5, 1E+5, 2.5e-3, -0.0]", true},
    {"number_leading_zero", "[01]", false},
    {"number_plus_sign", "[+1]", false},
    {"number_bare_dot", "[1.]", false},
    {"number_dot_first", "[.5]", false},
    {"number_empty_exponent", "[1e]", false},
    {"number_hex", "[0x10]", false},
    {"number_minus_only", "[-]", false},
    {"escapes_all", R"(["\" \\ \/ \b \f \n \r \t \u00e9 \uD83D\uDE00"])", true},
    {"escape_bad_letter", R"(["\x41"])", false},
    {"escape_short_unicode", R"(["\u12"])", false},
    {"escape_bad_hex", R"(["\u12G4"])", false},
    {"raw_newline_in_string", "[\"a\nb\"]", false},
    {"raw_tab_in_string", "[\"a\tb\"]", false},
    {"single_quotes", "{'a': 1}", false},
    {"unquoted_key", "{a: 1}", false},
    {"trailing_comma_object", R"({"a": 1,})", false},
    {"trailing_comma_array", "[1, 2,]", false},
    {"leading_comma_array", "[,1]", false},
    {"double_comma", "[1,,2]", false},
    {"missing_colon", R"({"a" 1})", false},
    {"missing_comma", R"({"a": 1 "b": 2})", false},
    {"two_top_level_values", "{} {}", false},
    {"bom", "\xEF\xBB\xBF{}", false},
    {"empty_input", "", false},
    {"only_comment", "// nothing\n", false},
    {"truncated_object", R"({"a": [1, 2)", false},
    {"truncated_string", R"({"a": "abc)", false},
    {"truncated_literal", "[tru", false},
    {"truncated_escape", "[\"abc\\", false},
    {"capital_literal", "[True]", false},
    {"nan", "[NaN]", false},
    {"line_comment", "// head\n{\"a\": 1 // tail\n}", true},
    {"hash_comment", "# head\n{\"a\": 1} # tail", true},
    {"block_comment", "/* a\n b */ {\"a\": /* inline */ 1}", true},
    {"block_comment_unterminated", "{\"a\": 1} /* open", false},
    {"comment_only_block_then_value", "/**/[]", true},
    {"url_in_string_kept", R"({"u": "http://example.invalid/x"})", true},
    {"hash_in_string_kept", R"({"h": "a#b", "c": "/* not a comment */"})", true},
    {"escaped_quote_then_slashes", R"({"s": "q\"//x"})", true},
    {"comment_hides_trailing_comma_not", "[1, // two\n]", false},
    {"comment_between_tokens", "{\"a\"/*x*/:/*y*/1}", true},
    {"single_slash", "{\"a\": 1} /", false},
    {"deep_nesting_ok", std::string(100, '[') + std::string(100, ']'), true},
    {"too_deep", std::string(5000, '[') + std::string(5000, ']'), false},
    {"mismatched_brackets", "[}", false},
};

// The lambda turns each label into the test's name.
INSTANTIATE_TEST_SUITE_P(Table, StubJsonCases, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.label);
                         });

TEST(StubJson, StrictParseRejectsComments) {
  // Parse never strips comments, so both comment styles are syntax errors here.
  EXPECT_FALSE(stub_json::Parse("{} // x", nullptr, nullptr));
  EXPECT_FALSE(stub_json::Parse("# x\n{}", nullptr, nullptr));
  EXPECT_TRUE(stub_json::Parse("{}", nullptr, nullptr));
}

TEST(StubJson, StripKeepsLinesAndStrings) {
  std::string out;
  // Each comment byte becomes a space and both newlines remain, while the "// c" inside quotes is
  // untouched; input and output are the same length.
  ASSERT_TRUE(stub_json::StripComments("a // b\n\"// c\" /* d\ne */ f", &out, nullptr));
  EXPECT_EQ(out, "a     \n\"// c\"     \n     f");
}

TEST(StubJson, BuildsTree) {
  stub_json::Value v;
  std::string error;
  ASSERT_TRUE(stub_json::ParseWithComments(R"({
    // inbounds first
    "inbounds": [
      {"protocol": "dokodemo-door", "port": 10086},
      {"protocol": "socks", "port": 10808, "listen": "127.0.0.1", "tag": "s\u00e9\n"}
    ],
    "n": -2.5e1, "t": true, "z": null
  })",
                                           &v, &error))
      << error;
  ASSERT_TRUE(v.IsObject());
  const stub_json::Value* inbounds = v.Find("inbounds");
  ASSERT_NE(inbounds, nullptr);
  ASSERT_TRUE(inbounds->IsArray());
  ASSERT_EQ(inbounds->items.size(), 2u);
  const stub_json::Value& socks = inbounds->items[1];
  ASSERT_NE(socks.Find("port"), nullptr);
  // The number keeps its source text alongside the double.
  EXPECT_EQ(socks.Find("port")->text, "10808");
  EXPECT_DOUBLE_EQ(socks.Find("port")->number, 10808.0);
  EXPECT_EQ(socks.Find("tag")->text, "s\xC3\xA9\n");
  EXPECT_DOUBLE_EQ(v.Find("n")->number, -25.0);
  EXPECT_EQ(v.Find("t")->type, stub_json::Value::Type::Bool);
  EXPECT_TRUE(v.Find("t")->boolean);
  EXPECT_EQ(v.Find("z")->type, stub_json::Value::Type::Null);
  EXPECT_EQ(v.Find("missing"), nullptr);
  // Find on a number returns nullptr rather than failing.
  EXPECT_EQ(socks.Find("port")->Find("x"), nullptr);
}

TEST(StubJson, SurrogatePairsDecode) {
  stub_json::Value v;
  ASSERT_TRUE(stub_json::Parse(R"("\uD83D\uDE00 \uD800")", &v, nullptr));
  EXPECT_EQ(v.text, "\xF0\x9F\x98\x80 \xEF\xBF\xBD");
}

TEST(StubJson, ErrorNamesLine) {
  std::string error;
  EXPECT_FALSE(stub_json::ParseWithComments("{\n  \"a\": 1,\n}\n", nullptr, &error));
  EXPECT_NE(error.find("line 3"), std::string::npos) << error;
}

TEST(StubJson, ReusedValueIsReset) {
  stub_json::Value v;
  ASSERT_TRUE(stub_json::Parse("[1,2,3]", &v, nullptr));
  ASSERT_TRUE(stub_json::Parse("[4]", &v, nullptr));
  // Parse clears the Value first, so the three old items do not survive.
  EXPECT_EQ(v.items.size(), 1u);
}

}  // namespace
