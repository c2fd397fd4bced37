/*
 * Checks that WindowedPattern, built from a head, a gap bound and a tail, finds exactly what one
 * TextPattern finds when it is built from head, a lazy run of 0 to gap characters, and tail. Each
 * Pair holds both forms of one Split. ExpectSame runs both searches on one text and compares the
 * found flag, the match span and the groups. Texts come from a FragmentText generator with a fixed
 * seed, so a failing round repeats. Further tests pin the inclusive gap bound and a text packed
 * with heads.
 */
#include "engine/support/windowed_search.h"

#include <gtest/gtest.h>

#include "tests/support/fragment_text.h"

namespace {

using varnel::TextMatch;
using varnel::TextPattern;
using varnel::WindowedPattern;

// One windowed search: gap is the largest number of bytes allowed between the end of the head's
// match and the start of the tail's.
struct Split {
  const char* head;
  size_t gap;
  const char* tail;
};

// Every windowed search the engine makes.
const Split kSplits[] = {
    {R"re("outbounds")re", 2000, R"re("address"\s*:\s*"([^"]+)")re"},
    {R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)")re", 1000,
     R"re("address"\s*:\s*"([^"]+)")re"},
    {R"re("vnext")re", 1000, R"re("address"\s*:\s*"([^"]+)")re"},
    {R"re("servers")re", 1000, R"re("address"\s*:\s*"([^"]+)")re"},
    {R"re("protocol"\s*:\s*"wireguard")re", 2000, R"re("endpoint"\s*:\s*"([^"]+)")re"},
    {R"re("protocol"\s*:\s*"socks")re", 500, R"re("port"\s*:\s*(\d+))re"},
    {R"re("port"\s*:\s*(\d+))re", 300, R"re("protocol"\s*:\s*"socks")re"},
};

// The single-regex form used as the reference. For head "a", gap 5 and tail "b" (quotes included)
// it yields "a"[\s\S]{0,5}?"b", which allows 0 to 5 characters between them.
std::string Combined(const Split& s) {
  return std::string(s.head) + "[\\s\\S]{0," + std::to_string(s.gap) + "}?" + s.tail;
}

// Small gaps so that generated texts cross the window edges often.
const Split kSmallGaps[] = {
    {R"re("outbounds")re", 20, R"re("address"\s*:\s*"([^"]+)")re"},
    {R"re("protocol"\s*:\s*"socks")re", 15, R"re("port"\s*:\s*(\d+))re"},
    {R"re("port"\s*:\s*(\d+))re", 12, R"re("protocol"\s*:\s*"socks")re"},
};

struct Pair {
  // Both forms are built once per Split, so all 1500 rounds reuse the same pattern objects.
  explicit Pair(const Split& s) : split(s), combined(Combined(s)), windowed(s.head, s.gap, s.tail) {}
  Split split;
  TextPattern combined;
  WindowedPattern windowed;
};

void ExpectSame(const Pair& pair, const std::string& text) {
  const Split& split = pair.split;
  const TextPattern& combined = pair.combined;
  const WindowedPattern& windowed = pair.windowed;
  TextMatch a, b;
  const bool found_a = combined.Search(text, &a);
  const bool found_b = windowed.Search(text, &b);
  // ASSERT returns from this helper on disagreement, because comparing spans or groups is
  // meaningless when only one side matched.
  ASSERT_EQ(found_a, found_b) << Combined(split) << "\n" << text;
  if (!found_a) return;
  EXPECT_EQ(a.begin, b.begin) << text;
  EXPECT_EQ(a.end, b.end) << text;
  EXPECT_EQ(a.groups, b.groups) << text;
}

TEST(WindowedPattern, AgreesWithTheCombinedPattern) {
  const std::vector<std::string> fragments = {
      "\"outbounds\"", "\"outbounds\": [", "\"address\": \"1.2.3.4\"", "\"address\":\"h:1\"", "\"address\": ",
      "\"protocol\": \"socks\"", "\"protocol\":\"vless\"", "\"protocol\" : \"wireguard\"", "\"endpoint\": \"e:9\"",
      "\"port\": 1080", "\"port\":", "\"port\": 7", "\"vnext\"", "\"servers\"", ", ", "{", "}", " ",
      "          ", "\"x\": \"yyyy\"", "\n",
  };
  std::vector<Pair> pairs;
  for (const Split& split : kSmallGaps) pairs.emplace_back(split);
  for (const Split& split : kSplits) pairs.emplace_back(split);
  // Seed 4242 makes every round's text reproducible. Each text is checked against all ten Pairs:
  // three with small gaps and seven from kSplits.
  varnel::test::FragmentText generator(4242);
  for (int round = 0; round < 1500; ++round) {
    const std::string text = generator.Make(fragments, 14);
    for (const Pair& pair : pairs) ExpectSame(pair, text);
  }
}

TEST(WindowedPattern, GapBoundIsInclusive) {
  const Split split{R"re("a")re", 5, R"re("b")re"};
  const Pair pair(split);
  ExpectSame(pair, "\"a\"12345\"b\"");   // exactly 5 between
  ExpectSame(pair, "\"a\"123456\"b\"");  // one too many
  // The first head is 9 bytes from the tail and out of reach, but the second head sits 0 bytes
  // before it, so both forms must report a match starting at the later head.
  ExpectSame(pair, "\"a\"123456\"a\"\"b\"");
  WindowedPattern windowed(split.head, split.gap, split.tail);
  // Search without a match argument still reports whether a match exists.
  EXPECT_TRUE(windowed.Search("\"a\"12345\"b\""));
  EXPECT_FALSE(windowed.Search("\"a\"123456\"b\""));
}

TEST(WindowedPattern, TextPackedWithHeadsStaysLinear) {
  std::string packed;
  while (packed.size() < (16u << 20)) packed += "\"outbounds\": [], ";
  const WindowedPattern outbounds(kSplits[0].head, kSplits[0].gap, kSplits[0].tail);
  // About 16 MiB of heads with no address after any of them: every head opens a window, yet no
  // match may be reported.
  EXPECT_FALSE(outbounds.Search(packed));
  const std::string text = packed + "\"address\": \"vpn.example\"";
  TextMatch match;
  ASSERT_TRUE(outbounds.Search(text, &match));
  EXPECT_EQ(match.Group(text, 1), "vpn.example");
  // The leftmost head whose 2000-byte window still reaches the address.
  size_t expected = packed.find("\"outbounds\"");
  while (expected + 11 + 2000 < packed.size()) expected = packed.find("\"outbounds\"", expected + 1);
  // A window reaches the address only if the head's end plus 2000 is at least packed.size(). With
  // 11-byte heads this puts the match at a later head, not the first one in the text.
  EXPECT_EQ(match.begin, expected);
}

}  // namespace
