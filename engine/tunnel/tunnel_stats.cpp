/*
 * Turns the output of Xray's statistics query into upload and download totals, and polls for them
 * about once a second. ParseTunnelStats walks the objects after the "stat" key's "[" one brace
 * pair at a time and adds each value to the total its name points to. RunStatsLoop calls the
 * supplied query, this parser and the store in turn until the flag drops.
 */
#include "engine/tunnel/tunnel_stats.h"

#include <string>

#include "engine/support/text_pattern.h"

namespace varnel {
namespace {

// Digits to a number that saturates instead of wrapping; Xray's counters are 64-bit.
std::uint64_t Saturating(std::string_view digits) {
  std::uint64_t value = 0;
  for (char c : digits) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checked before multiplying: for "18446744073709551616", one past the largest 64-bit value,
    // the last digit finds 1844674407370955161 above (UINT64_MAX - 6) / 10 and the result stays
    // UINT64_MAX.
    if (value > (UINT64_MAX - digit) / 10) return UINT64_MAX;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

TrafficTotals ParseTunnelStats(std::string_view output) {
  static const TextPattern kName(R"re("name"\s*:\s*"([^"]+)")re");
  static const TextPattern kValue(R"re("value"\s*:\s*"?(\d+))re");
  TrafficTotals totals;
  if (output.size() < 6) return totals;
  const size_t stat = output.find("\"stat\"");
  if (stat == std::string_view::npos) return totals;
  size_t pos = output.find('[', stat);
  if (pos == std::string_view::npos) return totals;
  ++pos;
  for (;;) {
    const size_t open = output.find('{', pos);
    if (open == std::string_view::npos) break;
    // Entries are taken as flat objects, so the first "}" after a "{" closes one; a counter whose
    // name matches neither direction adds nothing.
    const size_t close = output.find('}', open);
    if (close == std::string_view::npos) break;
    const std::string_view entry = output.substr(open, close - open + 1);
    TextMatch match;
    const std::string name = kName.Search(entry, &match) ? match.Group(entry, 1) : std::string();
    const std::uint64_t value = kValue.Search(entry, &match) ? Saturating(match.Group(entry, 1)) : 0;
    if (name.find("outbound>>>proxy>>>traffic>>>uplink") != std::string::npos) {
      totals.uplink += value;
    } else if (name.find("outbound>>>proxy>>>traffic>>>downlink") != std::string::npos) {
      totals.downlink += value;
    }
    pos = close + 1;
  }
  return totals;
}

void RunStatsLoop(const std::atomic<bool>& active, const std::function<bool(std::string*)>& query,
                  const std::function<void(const TrafficTotals&)>& store,
                  const std::function<void(std::uint32_t)>& sleep) {
  constexpr std::uint32_t kIntervalMs = 1000;
  while (active.load()) {
    std::string output;
    if (query(&output) && active.load()) store(ParseTunnelStats(output));
    // The wait follows every round, answered or not, so a failing query is retried no faster than
    // once a second.
    sleep(kIntervalMs);
  }
}

}  // namespace varnel
