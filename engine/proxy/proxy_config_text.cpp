/*
 * Reads a configuration text without a JSON parser. It does a quote-aware count of braces and
 * brackets, and it looks up ports through the SOCKS inbound reader first, falling back to
 * regular-expression searches. Each port found goes through ParseLeadingInt32 and keeps only its
 * low 16 bits.
 */
#include "engine/proxy/proxy_config_text.h"

#include <cstddef>

#include "engine/support/socks_inbound.h"
#include "engine/support/text_pattern.h"

namespace varnel {

bool IsBalancedJson(std::string_view text) {
  bool escaped = false;
  bool in_string = false;
  // 64-bit so a 16 MiB run of openers cannot overflow.
  std::int64_t braces = 0;
  std::int64_t brackets = 0;
  for (char c : text) {
    // A character after a backslash is skipped, so an escaped quote inside a string does not end
    // the string.
    if (escaped) {
      escaped = false;
      continue;
    }
    if (c == '\\') {
      escaped = true;
      continue;
    }
    if (c == '"') {
      in_string = !in_string;
      continue;
    }
    if (in_string) continue;
    switch (c) {
      case '{': ++braces; break;
      case '}': --braces; break;
      case '[': ++brackets; break;
      case ']': --brackets; break;
      default: break;
    }
    // A closer before its opener fails at once; otherwise "}{" would net to zero and pass.
    if (braces < 0 || brackets < 0) return false;
  }
  // For example, [{"a":1}] ends with both counts at zero and no open string, so it passes.
  return braces == 0 && brackets == 0 && !in_string;
}

namespace {

std::uint16_t LowSixteenBits(std::string_view digits) {
  const std::optional<std::int32_t> value = ParseLeadingInt32(digits);
  if (!value) return kDefaultSocksPort;
  // Goes through unsigned 32 bits so that negatives wrap: 70000 gives 4464, and -1 gives 65535.
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(*value) & 0xFFFFu);
}

}  // namespace

std::uint16_t SocksPortFromConfig(std::string_view text) {
  const SocksInboundSearch search = FindSocksInbound(text, SocksInboundRule::kInProxyOrSocksOrAny);
  if (search.inbound) return LowSixteenBits(search.inbound->port_digits);
  // When the reader followed the whole text and found no inbound, the default is returned without
  // trying the searches.
  if (search.read_whole) return kDefaultSocksPort;
  // Text the inbound reader cannot follow: the key-gap-key searches.
  static const TextPattern kTagged(R"("tag"\s*:\s*"in_proxy"[\s\S]*?"port"\s*:\s*(\d+))");
  static const TextPattern kSocks(R"("protocol"\s*:\s*"socks"[\s\S]*?"port"\s*:\s*(\d+))");
  static const TextPattern kAnyInbound(R"("inbounds"[\s\S]*?"port"\s*:\s*(\d+))");
  // Tried in the header's priority order: tagged, then socks, then any inbound. The first match
  // wins.
  for (const TextPattern* pattern : {&kTagged, &kSocks, &kAnyInbound}) {
    TextMatch match;
    if (pattern->Search(text, &match)) return LowSixteenBits(match.Group(text, 1));
  }
  return kDefaultSocksPort;
}

std::optional<std::uint16_t> LocalHttpPortFromConfig(std::string_view text) {
  const std::optional<std::string> digits = FindLocalHttpInboundPort(text);
  if (!digits) return std::nullopt;
  const std::uint16_t port = LowSixteenBits(*digits);
  // A port of 0 after masking counts as no HTTP inbound; 65536 is one such case.
  if (port == 0) return std::nullopt;
  return port;
}

std::optional<std::int32_t> ParseLeadingInt32(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  // The negative side allows one more, so "-2147483648" still parses.
  const std::int64_t limit = negative ? 2147483648LL : 2147483647LL;
  std::int64_t value = 0;
  size_t digits = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
    value = value * 10 + (text[i] - '0');
    // Checked after each digit, so value never grows past the limit plus one digit and int64
    // cannot overflow.
    if (value > limit) return std::nullopt;
  }
  // A bare sign or text like "abc" has no digits and yields nothing.
  if (digits == 0) return std::nullopt;
  return static_cast<std::int32_t>(negative ? -value : value);
}

}  // namespace varnel
