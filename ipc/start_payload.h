#pragma once
#include <string>

namespace varnel::ipc {

// Body of a start request: "1" (proxy mode) or "0", a line feed, the configuration.
std::string BuildStartPayload(const std::string& config, bool proxy_only);

struct StartRequest {
  bool proxy_only = false;
  std::string config;
};

// Reads a non-empty start payload: only a leading "1" selects proxy mode, the second
// byte is skipped unexamined, and a payload of one or two bytes gives an empty text.
StartRequest DecodeStartPayload(const std::string& payload);

}  // namespace varnel::ipc
