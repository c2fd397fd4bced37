/*
 * Writes and reads the service's status reply: "OK" followed by space-separated key=value tokens.
 * FormatStatusReply always writes all four keys. ParseStatusText fills a fresh StatusPayload from
 * the tokens and copies it out only after the whole reply has been read.
 */
#include "ipc/status_payload.h"

#include <cerrno>
#include <cstdlib>

namespace varnel::ipc {
namespace {

// These are the characters isspace accepts in the C locale, tested without depending on the
// current locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading sign and digits, the rest ignored; false when there are no digits or the
// number does not fit.
bool ParseInt64(const std::string& value, std::int64_t* out) {
  const char* begin = value.c_str();
  char* end = nullptr;
  errno = 0;
  const long long number = std::strtoll(begin, &end, 10);
  // strtoll leaves end at begin when there are no digits and sets ERANGE on overflow; the field
  // then keeps its current value, the default 0 or one set by an earlier token.
  if (end == begin || errno == ERANGE) return false;
  *out = number;
  return true;
}

}  // namespace

std::string FormatStatusReply(bool running, bool tunnel_ready, std::int64_t up, std::int64_t down) {
  return std::string("OK running=") + (running ? "1" : "0") + " tunnel=" + (tunnel_ready ? "1" : "0") +
         " up=" + std::to_string(up) + " down=" + std::to_string(down);
}

bool ParseStatusText(const std::string& response, StatusPayload* payload, std::string* error) {
  // Only the first two bytes are checked, so "OKrunning=1" still parses, because token scanning
  // starts right after "OK".
  if (response.size() < 2 || response.compare(0, 2, "OK") != 0) {
    if (error != nullptr && error != &response) *error = response;
    return false;
  }
  StatusPayload result;
  std::size_t pos = 2;
  while (pos < response.size()) {
    while (pos < response.size() && IsSpace(response[pos])) ++pos;
    std::size_t end = pos;
    while (end < response.size() && !IsSpace(response[end])) ++end;
    // Reached only when trailing whitespace ran to the end of the reply.
    if (end == pos) break;
    const std::string token = response.substr(pos, end - pos);
    pos = end;
    const std::size_t eq = token.find('=');
    // Tokens without "=" and unknown keys are skipped; when a key repeats, the last occurrence
    // wins.
    if (eq == std::string::npos) continue;
    const std::string key = token.substr(0, eq);
    const std::string value = token.substr(eq + 1);
    if (key == "running") {
      // Any value other than exactly "1", "true" for example, reads as false.
      result.running = value == "1";
    } else if (key == "tunnel") {
      result.tunnelReady = value == "1";
    } else if (key == "up") {
      ParseInt64(value, &result.upBytes);
    } else if (key == "down") {
      ParseInt64(value, &result.downBytes);
    }
  }
  if (payload != nullptr) *payload = result;
  return true;
}

}  // namespace varnel::ipc
