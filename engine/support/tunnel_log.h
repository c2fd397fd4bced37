#pragma once
#include <cstdint>
#include <string>

namespace varnel {

// Rotation threshold of the shared log: a larger file moves to "tunnel.log.old".
constexpr std::uint64_t kTunnelLogRotateBytes = 0x500000;

// Appends one timestamped line to the shared log file. Never fails visibly.
void TunnelLog(const std::string& message);

}  // namespace varnel
