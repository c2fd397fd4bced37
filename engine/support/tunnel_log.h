#pragma once
#include <cstdint>
#include <string>

namespace varnel {

// Rotation threshold of the shared log: a larger file moves to "tunnel.log.old".
constexpr std::uint64_t kTunnelLogRotateBytes = 0x500000;

// Appends one timestamped line to the shared log file. Never fails visibly.
void TunnelLog(const std::string& message);

// Sends every TunnelLog message of this process to `sink` instead of the file while
// it lives, for tools that run engine code without touching the machine's log.
class ScopedTunnelLogRedirect {
 public:
  using Sink = void (*)(const std::string& message);
  explicit ScopedTunnelLogRedirect(Sink sink);
  ~ScopedTunnelLogRedirect();
  ScopedTunnelLogRedirect(const ScopedTunnelLogRedirect&) = delete;
  ScopedTunnelLogRedirect& operator=(const ScopedTunnelLogRedirect&) = delete;

 private:
  Sink previous_;
};

}  // namespace varnel
