#pragma once
#include <cstdint>
#include <string>

namespace varnel::ipc {

// The decoded status reply.
struct StatusPayload {
  bool running = false;
  bool tunnelReady = false;
  std::int64_t upBytes = 0;
  std::int64_t downBytes = 0;
};

// "OK running=1 tunnel=0 up=120 down=950"
std::string FormatStatusReply(bool running, bool tunnel_ready, std::int64_t up, std::int64_t down);

// Decodes a status reply. A reply not beginning with "OK" fails: the whole reply goes to
// `error` (unless `error` is `response` itself) and `payload` stays untouched. Either
// pointer may be null.
bool ParseStatusText(const std::string& response, StatusPayload* payload, std::string* error);

}  // namespace varnel::ipc
