/*
 * Prepares configuration text for the tunnel. EmbedBlockedAppsMeta turns the blocked application
 * paths into a JSON array of file names and inserts it at the configuration's first "{".
 * ExtractSocksPort finds the local SOCKS inbound port: it asks the inbound reader first and falls
 * back to pattern searches only when that reader could not follow the text.
 */
#include "plugin/core/blocked_apps_meta.h"

#include <cstddef>

#include "engine/proxy/proxy_config_text.h"
#include "engine/support/json_insert.h"
#include "engine/support/socks_inbound.h"
#include "engine/support/text_pattern.h"
#include "engine/support/windowed_search.h"

namespace varnel::plugin {

std::string BasenameExe(std::string_view path) {
  // Both separators count, so "C:\apps/tool.exe" gives "tool.exe"; a path ending in a separator
  // gives an empty name, which the caller skips.
  const size_t slash = path.find_last_of("\\/");
  if (slash == std::string_view::npos) return std::string(path);
  return std::string(path.substr(slash + 1));
}

std::string EmbedBlockedAppsMeta(const std::string& config,
                                 const std::vector<std::optional<std::string>>* blocked_apps) {
  if (blocked_apps == nullptr || blocked_apps->empty()) return config;
  std::string array = "[";
  bool first = true;
  for (const std::optional<std::string>& app : *blocked_apps) {
    // Null entries, empty strings and empty file names add nothing and leave no stray commas.
    if (!app || app->empty()) continue;
    const std::string name = BasenameExe(*app);
    if (name.empty()) continue;
    if (!first) array += ',';
    first = false;
    array += '"';
    for (char c : name) {
      // Only the quote and the backslash are escaped: a"b becomes a\"b.
      if (c == '"' || c == '\\') array += '\\';
      array += c;
    }
    array += '"';
  }
  array += ']';
  // When first is still true, no name was added, so the configuration is returned unchanged rather
  // than given an empty array.
  if (first) return config;

  // The first "{" anywhere in the text is used; the text is not parsed as JSON.
  const size_t brace = config.find('{');
  if (brace == std::string::npos) return config;
  std::string result = config;
  InsertJsonItem(result, brace, "\"__varnel_blocked_apps\":" + array + ",");
  return result;
}

std::uint16_t ExtractSocksPort(std::string_view config) {
  std::string digits;
  const SocksInboundSearch search = FindSocksInbound(config, SocksInboundRule::kTaggedOrSocks);
  if (search.inbound) {
    digits = search.inbound->port_digits;
  } else if (search.read_whole) {
    return kDefaultSocksPort;
  } else {
    // Text the inbound reader cannot follow: the key-gap-key searches.
    static const TextPattern kTagged(
        R"re("tag"\s*:\s*"(?:in_proxy|socks-in|socks)"[\s\S]*?"port"\s*:\s*(\d+))re");
    // "protocol": "socks", then within 500 bytes "port": digits.
    static const WindowedPattern kNearSocks(R"("protocol"\s*:\s*"socks")", 500, R"("port"\s*:\s*(\d+))");
    TextMatch match;
    // The tagged pattern is tried first, then the search within 500 bytes of a "socks" protocol.
    if (!kTagged.Search(config, &match) && !kNearSocks.Search(config, &match)) return kDefaultSocksPort;
    digits = match.Group(config, 1);
  }
  const std::optional<std::int32_t> value = ParseLeadingInt32(digits);
  // Values outside the port range fall back: "0" and "70000" both give kDefaultSocksPort.
  if (!value || *value < 1 || *value > 65535) return kDefaultSocksPort;
  return static_cast<std::uint16_t>(*value);
}

}  // namespace varnel::plugin
