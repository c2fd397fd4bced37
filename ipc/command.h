#pragma once
#include <cstdint>

namespace varnel::ipc {

// Request codes on the service's pipe, carried as unsigned 32-bit values.
enum class Command : std::uint32_t {
  Ping = 1,
  Start = 2,
  Stop = 3,
  Status = 4,
};

// "\\.\pipe\VarnelTunnel"
constexpr char kPipeName[] = "\\\\.\\pipe\\VarnelTunnel";
constexpr wchar_t kPipeNameW[] = L"\\\\.\\pipe\\VarnelTunnel";
constexpr char kServiceName[] = "VarnelTunnel";
constexpr wchar_t kServiceNameW[] = L"VarnelTunnel";

// Largest length a receiver accepts in a frame header.
constexpr std::uint32_t kMaxFrameBytes = 0x1000000;

// The word log lines use for a command value: "ping", "start", "stop", "status" or
// "unknown".
inline const char* CommandWord(std::uint32_t command) {
  switch (command) {
    case static_cast<std::uint32_t>(Command::Ping): return "ping";
    case static_cast<std::uint32_t>(Command::Start): return "start";
    case static_cast<std::uint32_t>(Command::Stop): return "stop";
    case static_cast<std::uint32_t>(Command::Status): return "status";
    default: return "unknown";
  }
}

}  // namespace varnel::ipc
