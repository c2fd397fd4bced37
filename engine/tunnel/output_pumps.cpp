#include "engine/tunnel/output_pumps.h"

#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "engine/support/tunnel_log.h"

namespace varnel {
namespace {

constexpr std::size_t kChunk = 4096;

}  // namespace

void PumpXrayOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name) {
  if (!pipe) return;
  char buffer[kChunk + 1];
  for (std::size_t got; (got = pipe->Read(buffer, kChunk)) > 0;) {
    buffer[got] = '\0';
    // The chunk as a C string: up to its first zero byte.
    std::cerr << "[Xray " << name << "] " << buffer << std::flush;
  }
}

void PumpTun2SocksOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name) {
  if (!pipe) return;
  char buffer[kChunk];
  for (std::size_t got; (got = pipe->Read(buffer, kChunk)) > 0;) {
    std::string text(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (text.empty()) continue;
    std::cerr << "[Tun2Socks " << name << "] " << text << std::endl;
    TunnelLog("[tun2socks " + name + "] " + text);
  }
}

void StartPump(Pump pump, std::unique_ptr<os::OutputPipe> pipe, const std::string& name) {
  if (!pipe) return;
  try {
    std::thread([pump, name](std::unique_ptr<os::OutputPipe> owned) { pump(std::move(owned), name); },
                std::move(pipe))
        .detach();
  } catch (const std::system_error&) {
    // The pipe went with the failed thread's arguments: closed.
  }
}

}  // namespace varnel
