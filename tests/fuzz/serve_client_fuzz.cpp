// libFuzzer target: the server's handling of one client connection, over memory.
// The first input byte chooses the caller check's answer and how many bytes each read
// call returns; the rest is what the client sends.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "engine/support/tunnel_log.h"
#include "engine/connection_manager.h"
#include "service/pipe_server.h"
#include "tests/ipc/memory_stream.h"
#include "tests/tunnel/fake_engines.h"

namespace {

void Discard(const std::string&) {}

varnel::test::FakeTunnel* g_tunnel = nullptr;

varnel::ConnectionManager& Manager() {
  static varnel::ConnectionManager* manager = [] {
    auto tunnel = std::make_unique<varnel::test::FakeTunnel>();
    g_tunnel = tunnel.get();  // accepts, like a connect that goes on in the background
    return new varnel::ConnectionManager(std::make_unique<varnel::test::FakeProxy>(), std::move(tunnel));
  }();
  return *manager;
}

bool BeginsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static varnel::ScopedTunnelLogRedirect quiet(&Discard);
  if (size == 0) return 0;
  const bool caller_allowed = (data[0] & 0x80) == 0;
  const std::size_t chunk = (data[0] & 0x7F) + 1;
  varnel::test::MemoryPipeInstance pipe(std::string(reinterpret_cast<const char*>(data) + 1, size - 1),
                                        caller_allowed);
  pipe.max_chunk = chunk;
  static varnel::service::SessionOwner owner;
  varnel::service::ServeClient(pipe, Manager(), owner);
  g_tunnel->configs.clear();  // the fake keeps every configuration it was given

  // One disconnect, always; a refused caller is neither read nor answered; anything
  // written is exactly one frame holding a reply.
  if (pipe.disconnects != 1) std::abort();
  if (!caller_allowed && (pipe.reads != 0 || !pipe.output.empty())) std::abort();
  if (!pipe.output.empty()) {
    const std::string reply = varnel::test::ReplyText(pipe.output);
    if (!(BeginsWith(reply, "OK") || BeginsWith(reply, "ERR:")) || reply == "ERR:") std::abort();
  }
  return 0;
}
