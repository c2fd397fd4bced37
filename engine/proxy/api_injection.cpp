/*
 * Edits an Xray JSON configuration as plain text, without parsing the document as a whole.
 * InjectXrayApi works in stages, writing the file after each one that changes it. It first moves
 * busy inbound and loopback ports and pins the log files. It then adds the "stats" and "policy"
 * members, and finally adds an "api" member on a free port. PortMover lets both port passes
 * rebuild the text in one sweep from digit spans in text order. The read-side helpers recover the
 * API address from a configuration and split it into host and port.
 */
#include "engine/proxy/api_injection.h"

#include <cstddef>
#include <exception>
#include <fstream>
#include <system_error>
#include <vector>

#include "engine/proxy/proxy_config_text.h"
#include "engine/support/json_insert.h"
#include "engine/support/socks_inbound.h"
#include "engine/support/text_pattern.h"
#include "engine/support/xray_log_files.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;

// The leading newline and trailing comma fit an insertion right after the opening brace, ahead of
// the existing members.
constexpr std::string_view kStatsBlock = "\n  \"stats\": {},";
constexpr std::string_view kPolicyBlock =
    "\n  \"policy\": {\n"
    "    \"system\": {\n"
    "      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n"
    "      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n"
    "    }\n"
    "  },";

// There is no comma on either side; each caller adds the comma next to the existing text.
std::string ApiMember(std::uint16_t port) {
  return "\n  \"api\": {\n"
         "    \"tag\": \"api\",\n"
         "    \"listen\": \"127.0.0.1:" +
         std::to_string(port) +
         "\",\n"
         "    \"services\": [\"StatsService\"]\n"
         "  }";
}

// Moves the port in each [begin, end) digit span that is taken. Spans come in text
// order, so the result is built in one pass without quadratic copying.
class PortMover {
 public:
  PortMover(std::string_view in, os::LocalPorts& ports) : in_(in), ports_(ports) {}

  void Visit(size_t digits_begin, size_t digits_end) {
    // Numbers beyond 32 bits are not ports; skip them like any other non-port.
    const std::optional<std::int32_t> n = ParseLeadingInt32(in_.substr(digits_begin, digits_end - digits_begin));
    // Free ports and numbers outside 1 to 65535 are left alone. A replacement of 0 means none was
    // found, and that span stays too.
    if (!n || *n < 1 || *n > 65535 || ports_.IsLocalPortFree(static_cast<std::uint16_t>(*n))) return;
    const std::uint16_t replacement = ports_.GetFreeLocalPort();
    if (replacement == 0) return;
    // Room is reserved only on the first replacement.
    if (!changed_) out_.reserve(in_.size() + 64);
    changed_ = true;
    out_.append(in_, copied_, digits_begin - copied_);
    out_ += std::to_string(replacement);
    copied_ = digits_end;
  }

  // False when nothing moved; the text is then left as it was.
  bool Finish(std::string* text) {
    if (!changed_) return false;
    // The text after the last replaced span is copied over.
    out_.append(in_, copied_, std::string_view::npos);
    *text = std::move(out_);
    return true;
  }

 private:
  std::string_view in_;
  os::LocalPorts& ports_;
  std::string out_;
  size_t copied_ = 0;  // `in_` before this offset is already in `out_`
  bool changed_ = false;
};

// Loopback address-and-port texts, such as an API "listen" value.
bool MoveLoopbackPorts(std::string* text, os::LocalPorts& ports) {
  // Blanks are allowed around the colon, but only the digit group is replaced.
  static const TextPattern kLoopbackPort(R"(127\.0\.0\.1\s*:\s*(\d+))");
  PortMover mover(*text, ports);
  size_t from = 0;
  TextMatch match;
  // Searching on from match.end keeps the spans rising, as PortMover needs.
  while (from <= text->size() && kLoopbackPort.Search(*text, &match, from)) {
    from = match.end;
    mover.Visit(match.groups[1].first, match.groups[1].second);
  }
  return mover.Finish(text);
}

// The inbounds' own "port" members: those are the ports Xray binds here. An
// outbound's "port" is the remote server's and stays whatever runs locally.
bool MoveInboundPorts(std::string* text, os::LocalPorts& ports) {
  PortMover mover(*text, ports);
  // The digit spans must arrive in text order for PortMover's single pass.
  ForEachInboundPort(*text, [&](json::Span digits) { mover.Visit(digits.begin, digits.end); });
  return mover.Finish(text);
}

// Offset just past the brace that closes the object opened before `from`, or npos.
size_t SkipObjectBody(std::string_view text, size_t from) {
  // Depth starts at 1 because the caller's match ends just after the opening brace. Braces inside
  // strings are ignored: for `"a": "}" }` the return is just past the last brace.
  std::int64_t depth = 1;
  bool escaped = false;
  bool in_string = false;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (escaped) {
      escaped = false;
    } else if (c == '\\') {
      escaped = true;
    } else if (c == '"') {
      in_string = !in_string;
    } else if (!in_string) {
      if (c == '{') {
        ++depth;
      } else if (c == '}' && --depth == 0) {
        return i + 1;
      }
    }
  }
  return std::string_view::npos;
}

// Whole file; CR LF pairs become LF as a text-mode read on Windows does.
std::optional<std::string> ReadConfigFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data;
  std::vector<char> buffer(size_t{1} << 16);
  // The final short read fails the stream but sets gcount, so that last chunk is still appended.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    data.append(buffer.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return std::nullopt;
  size_t out = 0;
  for (size_t i = 0; i < data.size(); ++i) {
    // A CR is dropped only when an LF follows, so a lone CR stays. The copy happens in place.
    if (data[i] == '\r' && i + 1 < data.size() && data[i + 1] == '\n') continue;
    data[out++] = data[i];
  }
  data.resize(out);
  return data;
}

bool WriteConfigFile(const fs::path& file, std::string_view text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // close flushes the stream, and a failed flush shows in fail().
  out.close();
  return !out.fail();
}

}  // namespace

bool MoveBusyPorts(std::string* text, os::LocalPorts& ports) {
  // Both passes run, with no short-circuit. The loopback pass sees the text the inbound pass
  // already changed.
  const bool members = MoveInboundPorts(text, ports);
  const bool loopback = MoveLoopbackPorts(text, ports);
  return members || loopback;
}

bool AddStatsAndPolicy(std::string* text) {
  bool changed = false;
  // Each member is added only when its key appears nowhere in the text, even nested. The second
  // line keeps a true result from the first.
  if (text->find("\"stats\"") == std::string::npos) changed = InsertAfterFirstBrace(*text, kStatsBlock);
  if (text->find("\"policy\"") == std::string::npos) changed = InsertAfterFirstBrace(*text, kPolicyBlock) || changed;
  return changed;
}

std::optional<std::uint16_t> AddApiMember(std::string* text, os::LocalPorts& ports) {
  static const TextPattern kApiMember(R"("api"\s*:\s*)");
  static const TextPattern kLogMember(R"("log"\s*:\s*\{)");
  // An "api" key anywhere, even nested, counts as present.
  if (kApiMember.Search(*text)) return std::nullopt;

  std::uint16_t port = kDefaultApiPort;
  // 10085 is used when free, otherwise a free port is taken. When none can be found, 10085 is used
  // anyway.
  if (!ports.IsLocalPortFree(kDefaultApiPort)) {
    const std::uint16_t free_port = ports.GetFreeLocalPort();
    if (free_port != 0) port = free_port;
  }

  TextMatch log;
  if (kLogMember.Search(*text, &log)) {
    // The member goes after the log object. For `"log": {...}\n}` the position skips the newline
    // and lands on the final brace, giving `{...}\n,\n  "api": {...}}`.
    size_t at = SkipObjectBody(*text, log.end);
    if (at != std::string::npos) {
      while (at < text->size() && ((*text)[at] == ' ' || (*text)[at] == '\t' || (*text)[at] == '\r' ||
                                   (*text)[at] == '\n')) {
        ++at;
      }
      text->insert(at, "," + ApiMember(port));
      return port;
    }
  }
  // With no usable "log" member, the API member is put first and takes the trailing comma.
  if (!InsertAfterFirstBrace(*text, ApiMember(port) + ",")) return std::nullopt;
  return port;
}

bool InjectXrayApi(const fs::path& file, os::LocalPorts& ports, std::string* api_address) {
  // The launch goes on whatever happens here, so nothing may escape.
  try {
    std::error_code ec;
    const fs::file_status status = fs::status(file, ec);
    // A missing path or a directory is refused before any read.
    if (ec || !fs::exists(status) || fs::is_directory(status)) return false;
    std::optional<std::string> text = ReadConfigFile(file);
    if (!text) return false;

    const bool ports_moved = MoveBusyPorts(&*text, ports);
    // Xray may run with more rights than the configuration's author.
    const bool logs_pinned = PinXrayLogFiles(&*text);
    // The port and log edits are written here. A failed write stops the run before the API member
    // is added.
    if ((ports_moved || logs_pinned) && !WriteConfigFile(file, *text)) return false;
    const bool members_added = AddStatsAndPolicy(&*text);
    if ((ports_moved || members_added) && !WriteConfigFile(file, *text)) return false;

    const std::optional<std::uint16_t> api_port = AddApiMember(&*text, ports);
    // An "api" member already there still counts as success, but api_address is left untouched.
    if (!api_port) return true;
    // A failed final write still returns true; only api_address shows whether the API member
    // reached the file.
    if (WriteConfigFile(file, *text) && api_address != nullptr) {
      *api_address = "127.0.0.1:" + std::to_string(*api_port);
    }
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<std::string> DetectApiAddressInText(std::string_view text) {
  // The body ends at the first closing brace, and the "api" key is matched in any case.
  static const TextPattern kApiBody(R"("api"\s*:\s*\{([\s\S]*?)\})", TextPattern::kIgnoreCase);
  static const TextPattern kListen(R"re("listen"\s*:\s*"([^"]+)")re");
  static const TextPattern kAddress(R"re("address"\s*:\s*"([^"]+)")re");
  static const TextPattern kPort(R"("port"\s*:\s*(\d+))");

  TextMatch match;
  if (!kApiBody.Search(text, &match)) return std::nullopt;
  const std::string body = match.Group(text, 1);
  if (kListen.Search(body, &match)) return match.Group(body, 1);

  const std::string address = kAddress.Search(body, &match) ? match.Group(body, 1) : std::string();
  if (!kPort.Search(body, &match)) {
    if (address.empty()) return std::nullopt;
    return address;
  }
  const std::string port = match.Group(body, 1);
  if (address.empty()) return "127.0.0.1:" + port;
  if (address.find(':') != std::string::npos) return address;
  return address + ":" + port;
}

std::optional<std::string> DetectApiAddress(const fs::path& file) {
  try {
    const std::optional<std::string> text = ReadConfigFile(file);
    if (!text) return std::nullopt;
    return DetectApiAddressInText(*text);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

ApiEndpoint ParseApiAddress(std::string_view address) {
  ApiEndpoint endpoint;
  const size_t colon = address.find(':');
  if (colon == std::string_view::npos) {
    endpoint.host = std::string(address);
    return endpoint;
  }
  endpoint.host = std::string(address.substr(0, colon));
  endpoint.port = ParseLeadingInt32(address.substr(colon + 1)).value_or(kDefaultApiPort);
  return endpoint;
}

bool IsCheckedApiHost(std::string_view host) {
  // Underscores, colons and brackets are refused, so an IPv6 literal fails.
  if (host.empty() || host.size() > 253) return false;
  for (const char c : host) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && !(c >= '0' && c <= '9') && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace varnel
