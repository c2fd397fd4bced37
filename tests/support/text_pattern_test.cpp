/*
 * These tests check TextPattern against std::regex, the reference engine. ExpectSameAsStd compares
 * every entry point: Search with and without a start offset, FindAll, ReplaceAll, FullMatch, and
 * FullMatch on pieces already found. Both results are rendered by the Describe overloads as
 * "begin-end" strings per group, so one EXPECT_EQ compares a whole match. Random texts come from a
 * seeded splitmix64 Rng that joins pattern-specific pieces with common JSON-ish pieces, so a
 * failing text reproduces exactly. Hand-written tables fix leftmost, whole-text, iteration,
 * accessor and rejection behaviour, and 16 MiB inputs check far-away matches and bounded gaps.
 */
#include "engine/support/text_pattern.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/reference_regex.h"

namespace varnel {
namespace {

using Iter = std::string::const_iterator;

// splitmix64: the same sequence on every platform, unlike std distributions.
class Rng {
 public:
  // The seed is the whole state, so each test's fixed seed regenerates the same texts on every run
  // and platform.
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    // The state advances by an odd constant with 64-bit wraparound, so it passes through every
    // value before repeating. The two xor-shift-multiply rounds then scatter neighbouring states.
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  // Plain modulo reduction; n must be at least 1, and Below(1) always gives 0. Every caller here
  // passes a size plus one, a literal, or the size of a non-empty pool.
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }

 private:
  uint64_t state_;
};

unsigned FlagsOf(bool icase) { return icase ? TextPattern::kIgnoreCase : TextPattern::kNone; }

// ECMAScript is std::regex's default grammar; icase is added only when the case asks for folding,
// so both engines fold alike.
std::regex Reference(const std::string& pattern, bool icase) {
  return std::regex(pattern, icase ? std::regex::ECMAScript | std::regex::icase : std::regex::ECMAScript);
}

// "begin-end" per group, "-" for an unmatched one, "none" for no match.
std::string Describe(bool found, const TextMatch& m) {
  // Group 0 is the whole match, so a match with one capture prints as, say, "0-6|1-5". A group
  // that took no part prints "-" rather than its npos offsets.
  if (!found) return "none";
  std::string out;
  for (size_t i = 0; i < m.groups.size(); ++i) {
    if (i) out += '|';
    out += m.Matched(i) ? std::to_string(m.groups[i].first) + "-" + std::to_string(m.groups[i].second) : "-";
  }
  return out;
}

// std::smatch holds iterators, so offsets are measured from `base`. Passing the start of a
// searched suffix instead of the text's start would shift every offset and break comparison with
// TextPattern's absolute positions.
std::string Describe(bool found, const std::match_results<Iter>& m, Iter base) {
  if (!found) return "none";
  std::string out;
  for (size_t i = 0; i < m.size(); ++i) {
    if (i) out += '|';
    out += m[i].matched ? std::to_string(m[i].first - base) + "-" + std::to_string(m[i].second - base) : "-";
  }
  return out;
}

std::string DescribeAll(const std::vector<TextMatch>& all) {
  std::string out;
  for (const TextMatch& m : all) out += "[" + Describe(true, m) + "]";
  return out;
}

// Each match is bracketed so a whole sequence compares as one string, e.g. "[0-0][1-3][3-3]".
// sregex_iterator supplies std's rule for stepping past empty matches, which FindAll is expected
// to reproduce.
std::string DescribeAll(const std::string& text, const std::regex& re) {
  std::string out;
  for (std::sregex_iterator it(text.begin(), text.end(), re), end; it != end; ++it)
    out += "[" + Describe(true, *it, text.begin()) + "]";
  return out;
}

// Escapes line breaks and tabs so the SCOPED_TRACE line stays on one line. It cuts after 300
// characters plus "..." so 16 MiB texts do not flood the log.
std::string Printable(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else out += c;
  }
  return out.size() > 300 ? out.substr(0, 300) + "..." : out;
}

// Every entry point of `ours` against std::regex on one text.
void ExpectSameAsStd(const TextPattern& ours, const std::regex& re, const std::string& text, Rng& rng) {
  SCOPED_TRACE("text: " + Printable(text));
  std::smatch sm;
  TextMatch m;
  bool found = ours.Search(text, &m);
  EXPECT_EQ(Describe(found, m), Describe(std::regex_search(text, sm, re), sm, text.begin()));

  // Offsets tried are 1, a random one, and the end, where only empty matches are possible. The
  // random draw is taken even when the offset is later skipped, so reordering this list changes
  // every text generated after it.
  for (size_t from : {size_t{1}, rng.Below(text.size() + 1), text.size()}) {
    // An empty text makes the fixed offset 1 lie past the end; it is skipped rather than compared.
    if (from > text.size()) continue;
    // match_prev_avail tells std that a character precedes `from`, so ^ cannot match there. This
    // mirrors TextPattern, whose ^ means the start of the whole text. Offset 0 has nothing before
    // it and uses default flags.
    const auto flags = from ? std::regex_constants::match_prev_avail : std::regex_constants::match_default;
    // std searches only the suffix but reports iterators into the full text, so Describe with
    // text.begin() still yields absolute offsets.
    const bool expected = std::regex_search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), sm, re, flags);
    found = ours.Search(text, &m, from);
    EXPECT_EQ(Describe(found, m), Describe(expected, sm, text.begin())) << "from " << from;
  }

  const std::vector<TextMatch> all = ours.FindAll(text);
  EXPECT_EQ(DescribeAll(all), DescribeAll(text, re));
  // The replacement "<R>" has no $ sequences, so std's format expansion leaves it literal,
  // matching TextPattern's literal replacement.
  EXPECT_EQ(ours.ReplaceAll(text, "<R>"), std::regex_replace(text, re, "<R>"));

  found = ours.FullMatch(text, &m);
  EXPECT_EQ(Describe(found, m), Describe(std::regex_match(text, sm, re), sm, text.begin()));
  // Whole-text matching is mostly false on random text; matched pieces make it interesting.
  for (size_t i = 0; i < all.size() && i < 3; ++i) {
    // At most three pieces are tried per text. An empty match gives an empty piece, which still
    // tests FullMatch on the empty string.
    const std::string piece = text.substr(all[i].begin, all[i].end - all[i].begin);
    found = ours.FullMatch(piece, &m);
    EXPECT_EQ(Describe(found, m), Describe(std::regex_match(piece, sm, re), sm, piece.begin())) << "piece " << i;
  }
}

// Long filler lets random texts reach and cross the {0,N} gap bounds of the product patterns.
// Three kPad100 pieces span a 300-byte gap, and a few kPad400 approach the 1000 and 2000 bounds.
const std::string kPad100(100, 'x');
const std::string kPad250 = std::string(125, ' ') + std::string(125, 'y');
const std::string kPad400(400, 'z');

// Pieces found in any JSON-ish text.
const std::vector<std::string> kCommonPieces = {
    " ", "  ", "\n", "\t", "\r\n", ":", ": ", " : ", ",", "{", "}", "[", "]", "\"", "\"\"", "\\\"",
    "x", "abc", "1080", "0", "9", ".", "-", "_", "\\", "null", "\"key\": \"value\"", "\"n\": 12,"};

// One product pattern with its ASCII-folding flag and the pieces joined to build texts for it.
struct ProductCase {
  const char* pattern;
  bool icase;
  std::vector<std::string> pieces;  // keys, values and near misses for this pattern
};

// The patterns the product uses, each with the vocabulary that makes it match,
// fail, or choose between several candidates.
const std::vector<ProductCase>& ProductCases() {
  // A function-local static is built on first call, after the kPad strings and kCommonPieces above
  // are initialized, so the vector copies filled strings.
  static const std::vector<ProductCase> cases = {
      {R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re", false,
       {"\"tag\"", "\"Tag\"", "\"tag \"", "\"in_proxy\"", "\"socks-in\"", "\"socks\"", "\"socks5\"", "\"in_proxy2\"",
        "\"port\"", "\"port\": ", "\"ports\"", "\"PORT\"", "10808", "\"tag\": \"socks\"", "\"port\": 1081"}},
      {R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re", false,
       {"\"protocol\"", "\"protocol\": \"socks\"", "\"socks\"", "\"Socks\"", "\"port\"", "\"port\": ", "1080",
        "\"port\":2", kPad100, kPad250}},
      {R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re", false,
       {"\"port\"", "\"port\": 1080", "\"port\":", "7", "\"protocol\"", "\"protocol\": \"socks\"", "\"socks\"",
        "\"vless\"", kPad100, kPad250}},
      {R"re("__varnel_blocked_apps"\s*:\s*\[([^\]]*)\])re", true,
       {"\"__varnel_blocked_apps\"", "\"__VARNEL_Blocked_Apps\"", "\"__varnel_blocked_app\"", "[", "]", "\\]",
        "\"C:\\\\Apps\\\\a.exe\"", "\"b.exe\"", "\"__varnel_blocked_apps\": ["}},
      {R"re("([^"]+)")re", false, {"\"", "\"\"", "\"abc\"", "\"a b\"", "\\\"", "\"\n\"", "x y"}},
      {R"re("panelHost"\s*:\s*"([^"]+)")re", true,
       {"\"panelHost\"", "\"PANELHOST\"", "\"panelHosts\"", "\"panel.example.com\"", "\"\"", "\"panelHost\": \""}},
      {R"re("bypassSubnets"\s*:\s*\[([^\]]*)\])re", true,
       {"\"bypassSubnets\"", "\"BypassSubnets\"", "\"bypassSubnet\"", "[", "]", "\"10.0.0.0/8\"", "\"192.168.0.0/16\""}},
      {R"re("directDomains"\s*:\s*\[([^\]]*)\])re", true,
       {"\"directDomains\"", "\"DIRECTDOMAINS\"", "[", "]", "\"example.com\"", "\"geosite:cn\"", "\"directDomains\": ["}},
      {R"re("shareProxyPorts"\s*:\s*\[([^\]]*)\])re", true,
       {"\"shareProxyPorts\"", "\"shareproxyports\"", "[", "]", "1080", "65536", "\"shareProxyPorts\":["}},
      {R"re((\d{1,5}))re", false, {"1", "12", "12345", "123456", "65535", "0", ",", " ", "a1"}},
      {R"re("(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})")re", false,
       {"\"1.2.3.4\"", "\"10.0.0.1\"", "\"1.2.3\"", "\"1234.1.1.1\"", "\"1.2.3.4.5\"", "\"8.8.8.8\"", ".", "1", "255"}},
      {R"re("listen"\s*:\s*"\[::1\]")re", false,
       {"\"listen\"", "\"Listen\"", "\"[::1]\"", "\"[::2]\"", "\"::1\"", "\"listen\": \"[::1]\"", "[::1]"}},
      {R"re(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)re", false, {"1", "22", "333", "4444", ".", "."}},
      {R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re", false,
       {"\"outbounds\"", "\"Outbounds\"", "\"address\"", "\"address\": \"1.2.3.4\"", "\"example.com\"", "\"addresses\"",
        kPad400, kPad250}},
      {R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", false,
       {"\"protocol\"", "\"protocol\": ", "\"vless\"", "\"vmess\"", "\"trojan\"", "\"shadowsocks\"", "\"hysteria\"",
        "\"hysteria2\"", "\"VLESS\"", "\"address\"", "\"address\": \"a.example\"", kPad400, kPad250}},
      {R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", false,
       {"\"vnext\"", "\"vnext\": [", "\"address\"", "\"address\": \"v.example\"", "\"\"", kPad400, kPad250}},
      {R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", false,
       {"\"servers\"", "\"server\"", "\"address\"", "\"address\":\"s.example\"", kPad400, kPad250}},
      {R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re", false,
       {"\"protocol\"", "\"wireguard\"", "\"protocol\": \"wireguard\"", "\"endpoint\"", "\"endpoint\": \"w.example:51820\"",
        "\"endpoints\"", kPad400, kPad250}},
      {R"re(Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))re", false,
       {"Default Gateway", "Default gateway", "Default Gateway . . . . . . . . . :", " . . :", "192.168.1.1", "10.0.0.1",
        "fe80::1%12", "1.2.3", "   "}},
      {R"re("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))re", false,
       {"\"tag\"", "\"in_proxy\"", "\"tag\": \"in_proxy\"", "\"socks\"", "\"port\"", "\"port\": ", "10808"}},
      {R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re", false,
       {"\"protocol\"", "\"socks\"", "\"protocol\": \"socks\"", "\"port\"", "\"port\": 1080", "\"Port\""}},
      {R"re("inbounds"[\s\S]*?"port"\s*:\s*(\d+))re", false,
       {"\"inbounds\"", "\"inbound\"", "\"inbounds\": [", "\"port\"", "\"port\": 1080", "\"port\":x"}},
      {R"re("api"\s*:\s*\{([\s\S]*?)\})re", true,
       {"\"api\"", "\"API\"", "\"Api\" :", "{", "}", "\"tag\": \"api\"", "\"listen\": \"127.0.0.1:10085\"", "\"apis\""}},
      {R"re(Xray\s+(\d+\.\d+\.\d+))re", false, {"Xray", "xray", "XRAY", "Xray ", "1.8.24", "1.8", "25.1.1", ".", "Xray 1.8.24"}},
      // Patterns of the same requirements with no entry in the list above.
      {R"re("name"\s*:\s*"([^"]+)")re", false,
       {"\"name\"", "\"Name\"", "\"name\": \"outbound>>>proxy>>>traffic>>>uplink\"", "\"value\"", "\"\""}},
      {R"re("value"\s*:\s*(\d+))re", false, {"\"value\"", "\"value\": 123", "\"value\": -1", "\"values\"", "99999999999"}},
      {R"re("port"\s*:\s*(\d+))re", false, {"\"port\"", "\"port\": 1080", "\"port\":\"1080\"", "\"Port\"", "65535"}},
      {R"re(127\.0\.0\.1\s*:\s*(\d+))re", false, {"127.0.0.1", "127.0.0.1:10085", "127x0.0.1", "127.0.0.10", "10085"}},
      {R"re("api"\s*:\s*)re", false, {"\"api\"", "\"api\":", "\"API\"", "\"apis\""}},
      {R"re("log"\s*:\s*\{)re", false, {"\"log\"", "\"log\": {", "\"loglevel\"", "\"Log\""}},
      {R"re("listen"\s*:\s*"([^"]+)")re", false, {"\"listen\"", "\"listen\": \"127.0.0.1:10085\"", "\"listen\":\"\""}},
      {R"re("address"\s*:\s*"([^"]+)")re", false, {"\"address\"", "\"address\": \"127.0.0.1\"", "\"addresses\""}},
      // Folded literals inside the pattern as well as at its start.
      {R"re("tag"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re", true,
       {"\"tag\"", "\"TAG\"", "\"tag\": \"Socks\"", "\"port\"", "\"PORT\": 7", "\"pOrT\":1080", "\"ports\"", "port", "P"}},
  };
  return cases;
}

// Picks 0 to max_pieces pieces, so the empty text occurs, each drawn from the pattern's own pieces
// or kCommonPieces with equal odds. For example, "\"tag\"", ": " and "\"socks\"" can join into a
// near match that still lacks a port.
std::string RandomText(Rng& rng, const std::vector<std::string>& pieces, size_t max_pieces) {
  std::string text;
  const size_t n = rng.Below(max_pieces + 1);
  for (size_t i = 0; i < n; ++i) {
    const auto& pool = rng.Below(2) ? pieces : kCommonPieces;
    text += pool[rng.Below(pool.size())];
  }
  return text;
}

TEST(TextPatternProduct, MatchesStdRegexOnGeneratedTexts) {
  // Seeds go up by one per pattern in list order. Appending a case leaves earlier cases' texts
  // unchanged, but inserting one in the middle changes all later ones.
  uint64_t seed = 1;
  for (const ProductCase& c : ProductCases()) {
    SCOPED_TRACE(std::string("pattern: ") + c.pattern + (c.icase ? " (icase)" : ""));
    const TextPattern ours(c.pattern, FlagsOf(c.icase));
    // ASSERT ends the test at the first rejected pattern; comparing a rejected pattern with std
    // would only report noise.
    ASSERT_TRUE(ours.ok()) << ours.error();
    const std::regex re = Reference(c.pattern, c.icase);
    Rng rng(seed++);
    // 90 texts per pattern, each built from at most 30 pieces.
    for (int i = 0; i < 90; ++i) ExpectSameAsStd(ours, re, RandomText(rng, c.pieces, 30), rng);
  }
}

// Head + n filler bytes + tail, around the repeat bound.
TEST(TextPatternProduct, BoundedGapsMatchUpToTheBound) {
  struct Case {
    const char* pattern;
    std::string head, tail;
    size_t bound;
  };
  const Case cases[] = {
      {R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re", "\"protocol\": \"socks\"", "\"port\": 1080", 500},
      {R"re("port"\s*:\s*(\d+)[\s\S]{0,300}?"protocol"\s*:\s*"socks")re", "\"port\": 1080", "\"protocol\" : \"socks\"", 300},
      {R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re", "\"outbounds\"", "\"address\": \"a.example\"", 2000},
      {R"re("protocol"\s*:\s*"(?:vless|vmess|trojan|shadowsocks|hysteria)"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re",
       "\"protocol\": \"trojan\"", "\"address\":\"t.example\"", 1000},
      {R"re("vnext"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", "\"vnext\"", "\"address\": \"v\"", 1000},
      {R"re("servers"[\s\S]{0,1000}?"address"\s*:\s*"([^"]+)")re", "\"servers\"", "\"address\": \"s\"", 1000},
      {R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re", "\"protocol\":\"wireguard\"",
       "\"endpoint\": \"w:1\"", 2000},
  };
  Rng rng(99);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    const TextPattern ours(c.pattern);
    ASSERT_TRUE(ours.ok()) << ours.error();
    const std::regex re = Reference(c.pattern, false);
    // Tries bound-1, bound and bound+1. Each head ends right where the gap begins and each tail
    // starts with the key after it, so the filler is exactly the gap. The match must exist for n
    // up to the bound and vanish at bound+1.
    for (size_t n = c.bound - 1; n <= c.bound + 1; ++n) {
      SCOPED_TRACE("gap " + std::to_string(n));
      // Newlines in the filler: [\s\S] must cross them.
      std::string filler(n, 'q');
      // Newlines at index 7 and every 50 bytes after, e.g. 7, 57, ..., 257 for a 300-byte gap,
      // with none when n ≤ 7.
      for (size_t k = 7; k < n; k += 50) filler[k] = '\n';
      const std::string text = c.head + filler + c.tail;
      // Search without a match pointer reports only whether a match exists.
      EXPECT_EQ(ours.Search(text), n <= c.bound);
      ExpectSameAsStd(ours, re, text, rng);
      // An earlier, too distant head must not hide a later one in range.
      ExpectSameAsStd(ours, re, c.head + filler + c.head + "  " + c.tail, rng);
    }
    // The later head begins while the earlier one is still counting.
    const std::string text = c.head + "xx" + c.head + std::string(c.bound - 3, 'q') + c.tail;
    TextMatch m;
    ASSERT_TRUE(ours.Search(text, &m));
    // The first head's gap is 2 + head length + bound-3, which is over the bound for any head of
    // two or more bytes, e.g. 1006 for "\"vnext\"" with bound 1000. The second head's gap is
    // bound-3, so the match starts at head length + 2.
    EXPECT_EQ(m.begin, c.head.size() + 2);
    ExpectSameAsStd(ours, re, text, rng);
  }
}

// General constructs on short texts over a tiny alphabet, where the choices
// between alternatives, repeat counts and empty matches are dense.
TEST(TextPatternConstructs, MatchStdRegexOnShortTexts) {
  struct Case {
    const char* pattern;
    bool icase;
  };
  const Case cases[] = {
      {"a*?b", false},          {"(a|ab)(c|bcd)(d*)", false}, {"(a+)(b+)?", false},     {"(?:a|b)*?c", false},
      {"x{2,3}?", false},       {"(a)|b", false},             {"[^a-c]+", false},       {"^(a+)$", false},
      {"a*", false},            {"a*?", false},               {"b?", false},            {"(?:)", false},
      {"|a", false},            {"x*|b", false},              {"(a*)", false},          {"$", false},
      {"^", false},             {"(?:ab)*", false},           {"((a)|(b))+", false},    {"(a|b)*?(b|c)", false},
      {"a{2}", false},          {"a{2,}", false},             {"a{2,}?c", false},       {"(?:a{1,2}){2}", false},
      {"(a?){2}", false},       {"[ab]+?c|a", false},         {"(?:a|ab)c", false},     {"a.c", false},
      {"[\\s\\S]{0,3}?c", false}, {"[\\s\\S]{0,3}c", false},  {"(A|b)+", true},         {"[a-c]+", true},
      {"[^A]x", true},          {"ab|AB|c", true},            {"\\w+", false},          {"\\W\\s?", false},
      {"(\\d)\\D", false},      {"[\\w-]+", false},           {"a(?:b|)c", false},      {"(x)(y)?|(z)", false},
      // Eight or more optional iterations of one byte test run as a counted loop.
      {"[ab]{0,9}?c", false},   {"a{2,12}", false},           {"[^c]{3,12}c", false},   {"x{0,9}", false},
      {"(?:[ab]{0,8}|c)d", false}, {"[\\s\\S]{0,10}?b", false}, {"(?:a[bc]{0,8}){2}", false},
      {"(?:a[bc]{0,9})*d", false}, {"([ab]{0,8})([bc]{0,8}?)c", false}, {"a{0,8}?", false}, {"[A-C]{1,9}?d", true},
      // Captures that move while loops run, and runs long enough to skip over.
      {"(a)[^x]*?(b)", false},  {"([^c]*)c", false},          {"x([^x]{0,12})x", false}, {"(\\w+)\\s*-\\s*(\\w*)", false},
      {"((?:ab)+)c", false},    {"b[\\s\\S]*?aaaac", false}, {"(b)[\\s\\S]*(aa)c", false}, {"[\\s\\S]*?(z)", false},
      {"a[^x]*x|b", false},     {"a[bc]{0,9}d|c", false},     {"c[\\s\\S]*?d|x", false},
      {"([^a]+)(a)", false},    {"(.*)(b)(.*?)c", false},     {"a([\\s\\S]{0,9}?)(b|c)", false}, {"^(.*?)(d+)$", false},
  };
  // Mostly single bytes so alternatives and repeats collide often. There is also a newline for .
  // and the anchors, and runs of 7 a's, 13 y's and 5 spaces that are long enough for counted loops
  // and skipping.
  const std::vector<std::string> alphabet = {"a", "b", "c", "d", "x", "y", "z", "A", "B", "ab", "\n", " ", "1", "-",
                                            "aaaaaaa", "yyyyyyyyyyyyy", "     "};
  // Starts far from the product test's seeds so the two tests draw different sequences.
  uint64_t seed = 1000;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("pattern: ") + c.pattern + (c.icase ? " (icase)" : ""));
    const TextPattern ours(c.pattern, FlagsOf(c.icase));
    ASSERT_TRUE(ours.ok()) << ours.error();
    const std::regex re = Reference(c.pattern, c.icase);
    Rng rng(seed++);
    for (int i = 0; i < 80; ++i) {
      std::string text;
      // Zero to 15 pieces per text, so the empty text is among those tried.
      for (size_t n = rng.Below(16); n > 0; --n) text += alphabet[rng.Below(alphabet.size())];
      ExpectSameAsStd(ours, re, text, rng);
    }
  }
}

struct SearchCase {
  const char* pattern;
  bool icase;
  const char* text;
  const char* expected;  // Describe() of the leftmost match
};

class TextPatternSearchTable : public ::testing::TestWithParam<SearchCase> {};

// Expectations written out by hand, and checked against std::regex as well.
TEST_P(TextPatternSearchTable, FindsTheExpectedLeftmostMatch) {
  const SearchCase& c = GetParam();
  const TextPattern ours(c.pattern, FlagsOf(c.icase));
  ASSERT_TRUE(ours.ok()) << ours.error();
  const std::string text = c.text;
  TextMatch m;
  const bool found = ours.Search(text, &m);
  EXPECT_EQ(Describe(found, m), c.expected);
  std::smatch sm;
  // The hand-written expectation is also checked against std, so a wrong table entry fails even
  // when TextPattern agrees with it.
  EXPECT_EQ(Describe(std::regex_search(text, sm, Reference(c.pattern, c.icase)), sm, text.begin()), c.expected);
}

const SearchCase kSearchCases[] = {
    // greedy and lazy
    {"a+", false, "baaa", "1-4"},
    {"a+?", false, "baaa", "1-2"},
    {"a{2,}", false, "aaaa", "0-4"},
    {"a{2,}?", false, "aaaa", "0-2"},
    {"a{2}", false, "aaa", "0-2"},
    {"a{1,2}?b", false, "aab", "0-3"},
    {"<(.*)>", false, "<a><b>", "0-6|1-5"},
    {"<(.*?)>", false, "<a><b>", "0-3|1-2"},
    {"(a?\?)(a*)", false, "aa", "0-2|0-0|0-2"},
    // alternation priority, not longest match
    {"a|ab", false, "ab", "0-1"},
    {"ab|a", false, "ab", "0-2"},
    {"(a|ab)(c|bcd)(d*)", false, "abcd", "0-4|0-1|1-4|4-4"},
    // groups
    {"((a)(b(c)))", false, "abc", "0-3|0-3|0-1|1-3|2-3"},
    {"(a)?b", false, "b", "0-1|-"},
    {"(a)|(b)", false, "b", "0-1|-|0-1"},
    {"(\\d)+", false, "123", "0-3|2-3"},
    {"(?:(a)|b)+", false, "ab", "0-2|0-1"},
    {"(?:x(\\d))?y", false, "x1y", "0-3|1-2"},
    // anchors: whole text only
    {"^a", false, "ba", "none"},
    {"a$", false, "ab", "none"},
    {"a$", false, "ba", "1-2"},
    {"a$", false, "a\n", "none"},
    {"^$", false, "", "0-0"},
    {"^b", false, "a\nb", "none"},
    // dot
    {"a.c", false, "a\nc", "none"},
    {"a.c", false, "a\rc", "none"},
    {"a.c", false, "a\tc", "0-3"},
    // classes
    {"[a-c]+", false, "xabcd", "1-4"},
    {"[a-z0-9.-]+", false, "A1.b-z_", "1-6"},
    {"[\\s\\S]+", false, "\n\r", "0-2"},
    {"[\\s]+", false, "a \t\v\f\r\nb", "1-7"},
    {"[^\"]+", false, "\"ab\"", "1-3"},
    {"\\[([^\\]]*)\\]", false, "x[a, b]]", "1-7|2-6"},
    {"[\\]]", false, "a]", "1-2"},
    {"[-a]+", false, "b-a", "1-3"},
    {"[a-]+", false, "b-a", "1-3"},
    {"[\\d-]+", false, "a1-2", "1-4"},
    {"[a\\-z]+", false, "b-az", "1-4"},
    {"[a-c-e]+", false, "xd-e", "2-4"},
    {"[\\w.]+@", false, "  a.b_1@", "2-8"},
    {"\\S+", false, "  ab ", "2-4"},
    {"\\D+", false, "12ab3", "2-4"},
    {"[^\\d\\s]+", false, "1 ab 2", "2-4"},
    {"[]a]", false, "a", "none"},
    {"[^]", false, "\n", "0-1"},
    // escapes and literal brackets
    {"\\x41\\t", false, "A\t", "0-2"},
    {"\\.\\\\\\/\\\"\\-", false, "x.\\/\"-", "1-6"},
    {"a\\{2\\}", false, "aa a{2}", "3-7"},
    {"a]}", false, "a]}", "0-3"},
    {"", false, "abc", "0-0"},
    // a literal start that recurs inside itself, or only partly matches
    {"abab(c)", false, "abababc", "2-7|6-7"},
    {"aa(b)", false, "aaab", "1-4|3-4"},
    // ASCII case folding
    {"[a-c]+", true, "xABc", "1-4"},
    {"panelhost", true, "\"PanelHost\"", "1-10"},
    {"panelhost", true, "pan PANELHOST", "4-13"},
    {"[^a]", true, "Ab", "1-2"},
    {"[Z-a]", true, "z", "0-1"},
    {"\\W", true, "aB_!", "3-4"},
    {"\xC3\xA9", true, "\xC3\x89\xC3\xA9", "2-4"},
    // literal starts found by a byte that has two forms
    {"[xz]e", false, "xa za ze", "6-8"},
    {"quux(\\d)", true, "QUUXa quux QuUx7", "11-16|15-16"},
    {"ab\"zz", true, "abzz zz ab\"z ab\"Zz", "13-18"},
    {"ab\"zz", true, "ab\"z ZZ zz ab\"zZ", "11-16"},
    {"\"panelHost\"", true, "\"panelhos\" \"PANELHOS\" h H \"PanelHOST\"", "26-37"},
};

// Runs FindsTheExpectedLeftmostMatch once per kSearchCases entry, each as its own test.
INSTANTIATE_TEST_SUITE_P(Cases, TextPatternSearchTable, ::testing::ValuesIn(kSearchCases));

TEST(TextPatternOperations, FullMatchNeedsTheWholeText) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* expected;
  } const cases[] = {
      {"a|ab", "ab", "0-2"},  // backtracks into the second alternative
      {"(a+?)(a*)", "aaa", "0-3|0-1|1-3"},
      {"\\d{1,3}", "1234", "none"},
      {R"re(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)re", "999.1.1.1", "0-9"},
      {R"re(^\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}$)re", "1.1.1.1\n", "none"},
      {"", "", "0-0"},
      {"a*", "", "0-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const TextPattern ours(c.pattern);
    TextMatch m;
    const bool found = ours.FullMatch(c.text, &m);
    EXPECT_EQ(Describe(found, m), c.expected);
  }
}

TEST(TextPatternOperations, SearchFromKeepsTheTextStart) {
  const std::string text = "a1 b22 c333";
  const TextPattern digits("(\\d+)");
  TextMatch m;
  // Offset 2 skips the "1" at index 1, yet m.begin stays absolute: 4, where "22" starts.
  ASSERT_TRUE(digits.Search(text, &m, 2));
  EXPECT_EQ(m.Group(text, 1), "22");
  EXPECT_EQ(m.begin, 4u);
  // From 5 the search starts inside "22", so the match is the lone "2" at 5; the digit before the
  // offset is not pulled in.
  ASSERT_TRUE(digits.Search(text, &m, 5));
  EXPECT_EQ(m.Group(text, 1), "2");
  EXPECT_FALSE(digits.Search(text, &m, text.size()));
  // An offset past the end yields no match rather than an error.
  EXPECT_FALSE(digits.Search(text, &m, text.size() + 5));
  EXPECT_FALSE(TextPattern("^b").Search(text, nullptr, 3));  // ^ is the start of the text, not of the search
  // $ still matches the empty position at the very end when the search starts there.
  EXPECT_TRUE(TextPattern("$").Search(text, &m, text.size()));
  EXPECT_EQ(m.begin, text.size());
}

TEST(TextPatternOperations, FindAllAndReplaceAllFollowRegexIterator) {
  struct Case {
    const char* pattern;
    const char* text;
    const char* matches;
    const char* replaced;  // with "-"
  } const cases[] = {
      {"a*", "baa", "[0-0][1-3][3-3]", "-b--"},
      {"a*?", "aa", "[0-0][0-1][1-1][1-2][2-2]", "-----"},
      {"\"([^\"]+)\"", "\"a\",\"\",\"bc\"", "[0-3|1-2][5-8|6-7]", "-,\"-bc\""},
      {"(\\d{1,5})", "1234567,8", "[0-5|0-5][5-7|5-7][8-9|8-9]", "--,-"},
      {"x", "abc", "", "abc"},
  };
  // "a*" on "baa" gives an empty match at 0, "aa" at 1-3, then an empty match at 3, as std's
  // iterator does. ReplaceAll turns them into "-b--". "a*?" on "aa" alternates empty and one-byte
  // matches, five in all.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const TextPattern ours(c.pattern);
    EXPECT_EQ(DescribeAll(ours.FindAll(c.text)), c.matches);
    EXPECT_EQ(ours.ReplaceAll(c.text, "-"), c.replaced);
    // The same expectations are checked against std::sregex_iterator, so the table itself follows
    // std.
    EXPECT_EQ(DescribeAll(c.text, std::regex(c.pattern)), c.matches);
  }
  // The replacement is literal: no $ expansion.
  EXPECT_EQ(TextPattern("(b)").ReplaceAll("abc", "$1$&"), "a$1$&c");
}

TEST(TextPatternOperations, GroupAccessors) {
  const std::string text = "k=v";
  const TextPattern p("(\\w)=(\\d)?(v)");
  // group_count counts capturing groups only, 3 here, without group 0.
  ASSERT_EQ(p.group_count(), 3u);
  TextMatch m;
  ASSERT_TRUE(p.Search(text, &m));
  EXPECT_TRUE(m.Matched(1));
  EXPECT_FALSE(m.Matched(2));
  // An index past the last group reports unmatched instead of failing.
  EXPECT_FALSE(m.Matched(9));
  // A group that took no part holds npos for both ends; Group then returns an empty string, the
  // same as for an empty capture.
  EXPECT_EQ(m.groups[2], std::make_pair(TextMatch::npos, TextMatch::npos));
  EXPECT_EQ(m.Group(text, 0), "k=v");
  EXPECT_EQ(m.Group(text, 2), "");
  EXPECT_EQ(m.Group(text, 3), "v");
}

TEST(TextPatternErrors, UnsupportedOrMalformedPatternsAreRejected) {
  // 300 nested groups around one literal, rejected like every other entry in this list.
  const std::string deep = std::string(300, '(') + "a" + std::string(300, ')');
  const std::string patterns[] = {
      "(", ")", "a)", "(?:a", "a{2,1}", "a{", "a{1", "a{,2}", "a{x}", "{1}", "*a", "+", "?", "a**", "a+*", "a{2}{3}",
      "(?=a)", "(?!a)", "(?<=a)b", "(?<n>a)", "(?i)a", "\\1", "(a)\\1", "\\0", "\\b", "a\\B", "[\\b]", "\\",
      "a\\", "[a", "[", "[^", "[a-", "[z-a]", "[\\d-z]", "[a-\\w]", "[[:alpha:]]", "[[=a=]]", "\\cA", "\\u0041",
      "\\p{L}", "\\k<n>", "\\x4", "\\xZZ", "\\a", "(a*)*", "(?:a|)+", "(a?)?", "(?:)*", "(|a){2,3}", "^*", "$+",
      "a{100001}", "(?:a{1000}){1000}", deep};
  for (const std::string& pattern : patterns) {
    SCOPED_TRACE("pattern: " + pattern);
    const TextPattern p(pattern);
    EXPECT_FALSE(p.ok());
    EXPECT_FALSE(p.error().empty());
    TextMatch m;
    // Every operation on a rejected pattern acts as no match: Search and FullMatch return false,
    // FindAll is empty, and ReplaceAll returns the input unchanged.
    EXPECT_FALSE(p.Search("a(aa)b{}[]", &m));
    EXPECT_FALSE(p.FullMatch("a"));
    EXPECT_TRUE(p.FindAll("aaa").empty());
    EXPECT_EQ(p.ReplaceAll("aaa", "x"), "aaa");
  }
}

TEST(TextPatternErrors, ErrorNamesTheProblem) {
  // Each check looks for a word in the message, so rewording around it keeps the test passing.
  // "word boundar" covers both singular and plural.
  EXPECT_NE(TextPattern("(?=a)").error().find("lookaround"), std::string::npos);
  EXPECT_NE(TextPattern("\\1").error().find("backreference"), std::string::npos);
  EXPECT_NE(TextPattern("a\\b").error().find("word boundar"), std::string::npos);
  EXPECT_NE(TextPattern("(a").error().find("missing ')'"), std::string::npos);
  EXPECT_TRUE(TextPattern("a").error().empty());
}

TEST(TextPatternOperations, SharedAcrossThreads) {
  const TextPattern p(R"re("port"\s*:\s*(\d+))re");
  std::string text;
  // 2000 objects with one "port" each, so a full scan must find exactly 2000 matches.
  for (int i = 0; i < 2000; ++i) text += "{\"tag\": \"t" + std::to_string(i) + "\", \"port\": " + std::to_string(i) + "},";
  const size_t expected = p.FindAll(text).size();
  ASSERT_EQ(expected, 2000u);
  size_t counts[2] = {0, 0};
  // Both threads run FindAll on one const TextPattern at the same time; equal counts show neither
  // run disturbed the other's result.
  std::thread a([&] { counts[0] = p.FindAll(text).size(); });
  std::thread b([&] { counts[1] = p.FindAll(text).size(); });
  a.join();
  b.join();
  EXPECT_EQ(counts[0], expected);
  EXPECT_EQ(counts[1], expected);
}

// 16 MiB of configuration-like text: objects with strings and numbers but no
// "port", "address" or "endpoint" member.
class TextPatternLargeInput : public ::testing::Test {
 protected:
  // 16 << 20 bytes is 16 MiB.
  static constexpr size_t kSize = size_t{16} << 20;

  static std::string Filler(const std::string& block) {
    std::string text;
    // Reserves beyond kSize because the last block appended may overshoot it by up to one block.
    text.reserve(kSize + 4096);
    while (text.size() < kSize) text += block;
    return text;
  }

  static const std::string& Plain() {
    // A function-local static, so the 16 MiB filler is built once and shared by every test in the
    // fixture.
    static const std::string text = Filler(
        "    {\n      \"tag\": \"direct\",\n      \"protocol\": \"freedom\",\n      \"settings\": "
        "{ \"domainStrategy\": \"UseIPv4\" },\n      \"streamSettings\": { \"network\": \"tcp\", \"security\": "
        "\"none\" },\n      \"mux\": { \"enabled\": false, \"concurrency\": 8 }\n    },\n");
    return text;
  }
};

TEST_F(TextPatternLargeInput, SocksTagWithoutPortAfterIt) {
  // The prefix holds "tag": "socks" and "protocol": "socks", but the filler never contains "port".
  // Each lazy gap must scan to the end and still fail.
  const std::string text = "{\"inbounds\": [{\"tag\": \"socks\", \"protocol\": \"socks\",\n" + Plain();
  for (const char* pattern : {R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re",
                              R"re("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))re",
                              R"re("inbounds"[\s\S]*?"port"\s*:\s*(\d+))re",
                              R"re("protocol"\s*:\s*"socks"[\s\S]{0,500}?"port"\s*:\s*(\d+))re"}) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(TextPattern(pattern).Search(text));
  }
  // A port at the very end is still found by the unbounded forms.
  const std::string ended = text + "\"port\": 10808}]}";
  TextMatch m;
  ASSERT_TRUE(TextPattern(R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re").Search(ended, &m));
  // "{\"inbounds\": [{" is 15 bytes, so "\"tag\"" starts at 15 and the match spans the whole
  // filler.
  EXPECT_EQ(m.begin, 15u);
  EXPECT_EQ(m.Group(ended, 1), "10808");
  // The match ends after "10808", leaving the 3-byte "}]}" outside it.
  EXPECT_EQ(m.end, ended.size() - 3);
}

TEST_F(TextPatternLargeInput, RepeatedOutboundsKeysWithAddressOnlyAtTheEnd) {
  std::string text = Filler(
      "\"outbounds\": [ { \"protocol\": \"freedom\", \"settings\": {}, \"tag\": \"direct\" } ],\n" +
      std::string(900, ' ') + "\"dns\": { \"queryStrategy\": \"UseIPv4\" },\n");
  const TextPattern outbounds(R"re("outbounds"[\s\S]{0,2000}?"address"\s*:\s*"([^"]+)")re");
  EXPECT_FALSE(outbounds.Search(text));
  text += "\"outbounds\": [{\"address\": \"203.0.113.7\"}]";
  // Leftmost wins: the first "outbounds" at most 2000 bytes before "address".
  const size_t address = text.rfind("\"address\"");
  // The gap runs from the end of the 11-byte "outbounds" key to "address". A key starting at
  // address - 2011 has exactly a 2000-byte gap, so searching forward from there finds the leftmost
  // key in range.
  const size_t expected_begin = text.find("\"outbounds\"", address - 2000 - std::string("\"outbounds\"").size());
  // The expected start lies before the appended tail, so the match must begin at a filler key
  // rather than at the tail's own.
  ASSERT_LT(expected_begin, text.size() - 60);
  TextMatch m;
  ASSERT_TRUE(outbounds.Search(text, &m));
  EXPECT_EQ(m.begin, expected_begin);
  EXPECT_EQ(m.Group(text, 1), "203.0.113.7");
}

TEST_F(TextPatternLargeInput, MatchesAtTheVeryEnd) {
  struct Case {
    const char* pattern;
    bool icase;
    const char* tail;
    const char* group;
  } const cases[] = {
      {R"re(Default Gateway[^:]*:[\s]+(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}))re", false,
       "Default Gateway . . . . . . . . . : 192.168.1.1", "192.168.1.1"},
      {R"re("panelHost"\s*:\s*"([^"]+)")re", true, "\"PanelHost\": \"panel.example\"", "panel.example"},
      {R"re("protocol"\s*:\s*"wireguard"[\s\S]{0,2000}?"endpoint"\s*:\s*"([^"]+)")re", false,
       "\"protocol\": \"wireguard\", \"settings\": {\"endpoint\": \"w.example:51820\"", "w.example:51820"},
      {R"re("api"\s*:\s*\{([\s\S]*?)\})re", true, "\"API\": {\"tag\": \"api\"}", "\"tag\": \"api\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    const std::string text = Plain() + c.tail;
    TextMatch m;
    ASSERT_TRUE(TextPattern(c.pattern, FlagsOf(c.icase)).Search(text, &m));
    // Plain contains nothing these patterns could start on, so each match begins exactly where the
    // tail begins and ends at the last byte.
    EXPECT_EQ(m.begin, Plain().size());
    EXPECT_EQ(m.end, text.size());
    EXPECT_EQ(m.Group(text, 1), c.group);
  }
}

TEST_F(TextPatternLargeInput, ReplaceAllKeepsEverythingElse) {
  std::string text = Plain();
  // Offset 1000 falls inside the filler, so the replacement happens mid-text and every byte around
  // it must survive.
  text.insert(1000, "\"listen\": \"[::1]\"");
  // This occurrence has a space before the colon, which \s* absorbs.
  text += "\"listen\" :\"[::1]\"";
  const std::string out = TextPattern(R"re("listen"\s*:\s*"\[::1\]")re").ReplaceAll(text, "\"listen\": \"127.0.0.1\"");
  std::string expected = Plain();
  expected.insert(1000, "\"listen\": \"127.0.0.1\"");
  expected += "\"listen\": \"127.0.0.1\"";
  // EXPECT_TRUE on == rather than EXPECT_EQ keeps a 16 MiB mismatch from being printed in full.
  EXPECT_TRUE(out == expected);
}

}  // namespace
}  // namespace varnel
