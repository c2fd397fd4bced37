/*
 * Pulls per-connection settings out of a configuration's text, then cuts the members that carried
 * them so the text handed on no longer has them. ParseTunnelMeta finds each array by a key
 * pattern, takes its bracketed content with ArrayContent, and lists the quoted items in it.
 * RemoveJsonMember then erases a whole member, from the key through its matching bracket, together
 * with one comma. All of it is text scanning with no full JSON parse, and the first match of each
 * pattern is the one used.
 */
#include "engine/tunnel/tunnel_meta.h"

#include "engine/support/json_reader.h"
#include "engine/support/text_pattern.h"

namespace varnel {
namespace {

const TextPattern& QuotedItem() {
  static const TextPattern pattern(R"re("([^"]+)")re");
  return pattern;
}

// Offset of the quote that closes the string opened at `open`, or npos.
size_t StringClose(const std::string& text, size_t open) {
  // json::StringEnd points past the closing quote, so one step back is the quote itself; the
  // callers' loops then step past it with their own ++i.
  const size_t end = json::StringEnd(text, open);
  return end == json::npos ? std::string::npos : end - 1;
}

// What lies between the "[" that `key_pattern` ends with and the first "]" outside a
// string: an application called "Game [x64].exe" must not end the list.
bool ArrayContent(const TextPattern& key_pattern, const std::string& text, std::string* content) {
  TextMatch match;
  if (!key_pattern.Search(text, &match)) return false;
  // Starts right after the "[": for ["Game [x64].exe", "b"] the content is "Game [x64].exe", "b",
  // because the "]" inside quotes is jumped over.
  for (size_t i = match.end; i < text.size(); ++i) {
    if (text[i] == '"') {
      i = StringClose(text, i);
      if (i == std::string::npos) return false;
    } else if (text[i] == ']') {
      *content = text.substr(match.end, i - match.end);
      return true;
    }
  }
  return false;
}

// Every quoted run in the array that `key_pattern` finds, first match only.
std::vector<std::string> QuotedItemsOf(const TextPattern& key_pattern, const std::string& text) {
  std::vector<std::string> items;
  std::string content;
  if (!ArrayContent(key_pattern, text, &content)) return items;
  // Only quoted runs become items; commas, blanks and any unquoted numbers between them are
  // dropped.
  for (const TextMatch& item : QuotedItem().FindAll(content)) items.push_back(item.Group(content, 1));
  return items;
}

// Decimal digits to int without overflow: at most 5 digits reach here.
std::int32_t SmallNumber(const std::string& digits) {
  std::int32_t value = 0;
  for (char c : digits) value = value * 10 + (c - '0');
  return value;
}

}  // namespace

bool IsAcceptableDirectDomain(const std::string& entry) {
  // 253 is the longest a full domain name may be; "*.lan" passes, while "a b" fails on its space.
  if (entry.empty() || entry.size() > 253) return false;
  for (char c : entry) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '*' || c == '-' || c == '.' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

void RemoveJsonMember(std::string& text, size_t key_pos) {
  size_t start = key_pos;
  while (start > 0 && json::IsBlank(text[start - 1])) --start;
  const bool took_comma_before = start > 0 && text[start - 1] == ',';
  if (took_comma_before) --start;

  if (key_pos >= text.size()) return;
  // The value is taken to be the first array or object after the key, and the kind of bracket
  // found decides which closer ends it.
  const size_t open = text.find_first_of("[{", key_pos);
  if (open == std::string::npos) return;
  const char open_char = text[open];
  const char close_char = open_char == '[' ? ']' : '}';
  size_t depth = 0;
  size_t close = std::string::npos;
  for (size_t i = open; i < text.size(); ++i) {
    if (text[i] == '"') {
      // A bracket inside a name or a host is text, not structure.
      i = StringClose(text, i);
      if (i == std::string::npos) break;
    } else if (text[i] == open_char) {
      ++depth;
    } else if (text[i] == close_char && --depth == 0) {
      close = i;
      break;
    }
  }
  if (close == std::string::npos) return;

  size_t end = close + 1;
  // A member with no comma before it, like the first in {"m":{}, "b":2}, takes the comma after it
  // instead, leaving { "b":2}.
  if (!took_comma_before) {
    size_t after = end;
    while (after < text.size() && json::IsBlank(text[after])) ++after;
    if (after < text.size() && text[after] == ',') end = after + 1;
  }
  text.erase(start, std::min(end, text.size()) - start);
}

TunnelMeta ParseTunnelMeta(std::string& config) {
  TunnelMeta meta;

  // The blocked-apps member is cut first, and "varnelMeta" is searched for only afterwards, so its
  // offset is taken in the already shortened text.
  const size_t blocked = config.find("\"__varnel_blocked_apps\"");
  if (blocked != std::string::npos) {
    static const TextPattern kBlocked(R"re("__varnel_blocked_apps"\s*:\s*\[)re", TextPattern::kIgnoreCase);
    meta.blocked_apps = QuotedItemsOf(kBlocked, config);
    RemoveJsonMember(config, blocked);
  }

  const size_t meta_pos = config.find("\"varnelMeta\"");
  if (meta_pos == std::string::npos) return meta;

  static const TextPattern kPanelHost(R"re("panelHost"\s*:\s*"([^"]+)")re", TextPattern::kIgnoreCase);
  static const TextPattern kBypassSubnets(R"re("bypassSubnets"\s*:\s*\[)re", TextPattern::kIgnoreCase);
  static const TextPattern kDirectDomains(R"re("directDomains"\s*:\s*\[)re", TextPattern::kIgnoreCase);
  static const TextPattern kSharePorts(R"re("shareProxyPorts"\s*:\s*\[)re", TextPattern::kIgnoreCase);
  static const TextPattern kPortDigits(R"re((\d{1,5}))re");

  TextMatch match;
  if (kPanelHost.Search(config, &match)) meta.panel_host = match.Group(config, 1);
  meta.bypass_subnets = QuotedItemsOf(kBypassSubnets, config);
  for (std::string& domain : QuotedItemsOf(kDirectDomains, config)) {
    if (IsAcceptableDirectDomain(domain)) meta.direct_domains.push_back(std::move(domain));
  }
  std::string content;
  if (ArrayContent(kSharePorts, config, &content)) {
    // Every run of one to five digits in the array counts, quoted or not: for [1080, "70000"] only
    // 1080 is kept, since 70000 is past 65535.
    for (const TextMatch& digits : kPortDigits.FindAll(content)) {
      const std::int32_t port = SmallNumber(digits.Group(content, 1));
      if (port >= 1 && port <= 65535) meta.share_proxy_ports.push_back(port);
    }
  }
  RemoveJsonMember(config, meta_pos);
  return meta;
}

}  // namespace varnel
