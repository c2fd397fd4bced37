/*
 * Builds and reads a start request's body: one mode byte, a line feed, then the configuration, so
 * decoding a built payload gives back the same flag and text.
 */
#include "ipc/start_payload.h"

namespace varnel::ipc {

std::string BuildStartPayload(const std::string& config, bool proxy_only) {
  std::string payload;
  payload.reserve(config.size() + 2);
  payload += proxy_only ? '1' : '0';
  payload += '\n';
  payload += config;
  return payload;
}

StartRequest DecodeStartPayload(const std::string& payload) {
  StartRequest request;
  request.proxy_only = !payload.empty() && payload[0] == '1';
  // For "1\n{}", proxy_only is true and config is "{}".
  if (payload.size() > 2) request.config = payload.substr(2);
  return request;
}

}  // namespace varnel::ipc
