/*
 * Turns what Xray's command line prints into numbers. ParseStatsQuery reads statsquery output line
 * by line into a name-to-value map, and SumTraffic then folds that map into upload and download
 * totals. CoreVersionNumber works on its own and picks the version number out of the version
 * output.
 */
#include "engine/proxy/xray_stats.h"

#include <optional>

namespace varnel {
namespace {

// Skips leading blanks and one opening quote, then reads a sign and digits up to the first other
// character. Gives nothing when no digit comes or the number leaves the int64 range.
std::optional<std::int64_t> LeadingInt64(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n')) ++i;
  // Xray's protobuf JSON quotes 64-bit numbers.
  if (i < text.size() && text[i] == '"') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
  std::uint64_t value = 0;
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(text[i] - '0');
    // value <= (limit - digit) / 10 holds exactly when value * 10 + digit still fits, so the check
    // runs before the multiply. A negative number may reach one past INT64_MAX.
    if (value > (limit - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // INT64_MIN cannot be made by negating a positive int64, so it is returned as it is.
  if (negative) return value == limit ? INT64_MIN : -static_cast<std::int64_t>(value);
  return static_cast<std::int64_t>(value);
}

bool EndsWith(const std::string& text, std::string_view tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::map<std::string, std::int64_t> ParseStatsQuery(std::string_view output) {
  std::map<std::string, std::int64_t> counters;
  std::string name;
  std::int64_t value = 0;
  size_t start = 0;
  // The "<=" lets an empty output, or a last line without a line feed, still be read once.
  while (start <= output.size()) {
    const size_t end = output.find('\n', start);
    const std::string_view line = output.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A name line starts an entry with value 0, so an entry with no value line is stored as 0. The
    // name is the text between the first two quotes after the colon.
    if (const size_t key = line.find("\"name\""); key != std::string_view::npos) {
      const size_t colon = line.find(':', key + 6);
      const size_t open = colon == std::string_view::npos ? colon : line.find('"', colon + 1);
      const size_t close = open == std::string_view::npos ? open : line.find('"', open + 1);
      if (close != std::string_view::npos) {
        name = std::string(line.substr(open + 1, close - open - 1));
        value = 0;
      }
    }
    if (const size_t key = line.find("\"value\""); key != std::string_view::npos) {
      const size_t colon = line.find(':', key + 7);
      if (colon != std::string_view::npos) {
        std::string_view rest = line.substr(colon + 1);
        // Cut at the first comma, so "value": "1245", reads as "1245".
        rest = rest.substr(0, rest.find(','));
        value = LeadingInt64(rest).value_or(0);
      }
    }
    // The entry is stored on its closing line. When a name repeats, the later entry overwrites the
    // earlier one.
    if (line.find('}') != std::string_view::npos && !name.empty()) {
      counters[name] = value;
      name.clear();
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return counters;
}

TrafficTotals SumTraffic(const std::map<std::string, std::int64_t>& counters) {
  TrafficTotals totals;
  std::int64_t up = 0;
  std::int64_t down = 0;
  const std::string outbound = "outbound>>>";
  const std::string api = "outbound>>>api>>>";
  for (const auto& [name, value] : counters) {
    // Only outbound counters are added, and the API's are left out.
    // "outbound>>>proxy>>>traffic>>>uplink" counts; "outbound>>>api>>>traffic>>>uplink" and
    // inbound names do not.
    if (name.compare(0, outbound.size(), outbound) != 0 || name.compare(0, api.size(), api) == 0) continue;
    if (EndsWith(name, ">>>uplink")) {
      up += value;
    } else if (EndsWith(name, ">>>downlink")) {
      down += value;
    }
  }
  // A total of zero or below reports 0.
  totals.uplink = up > 0 ? static_cast<std::uint64_t>(up) : 0;
  totals.downlink = down > 0 ? static_cast<std::uint64_t>(down) : 0;
  return totals;
}

std::string CoreVersionNumber(std::string_view output) {
  // Each "Xray" is tried in turn until one is followed by at least one blank and then a three-part
  // number.
  for (size_t at = output.find("Xray"); at != std::string_view::npos; at = output.find("Xray", at + 1)) {
    size_t i = at + 4;
    const size_t blanks = i;
    while (i < output.size() && (output[i] == ' ' || output[i] == '\t' || output[i] == '\r' || output[i] == '\n' ||
                                 output[i] == '\f' || output[i] == '\v')) {
      ++i;
    }
    if (i == blanks) continue;
    const size_t number = i;
    int parts = 0;
    while (parts < 3) {
      const size_t digits = i;
      while (i < output.size() && output[i] >= '0' && output[i] <= '9') ++i;
      if (i == digits) break;
      if (++parts < 3) {
        if (i >= output.size() || output[i] != '.') break;
        ++i;
      }
    }
    if (parts == 3) return std::string(output.substr(number, i - number));
  }
  return std::string();
}

}  // namespace varnel
