#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "service/pipe_instance.h"
#include "service/session_owner.h"

namespace varnel {
class ConnectionManager;
}

namespace varnel::service {

// Serves one connected client: verifies it, reads one request, replies, flushes.
// Always disconnects and closes the instance. `manager` is asked for only once the
// caller is verified: making the engine is not something any connecting process may cause.
// A stop, or a start over a running session, is carried out only for the session's
// owner, an administrator or the service itself (`owner` remembers who started it).
void ServeClient(PipeInstance& pipe, const std::function<ConnectionManager&()>& manager, SessionOwner& owner);
void ServeClient(PipeInstance& pipe, ConnectionManager& manager, SessionOwner& owner);
// The same, leaving the client connected: the server loop disconnects it once the next
// instance holds the name.
void ServeConnected(PipeInstance& pipe, const std::function<ConnectionManager&()>& manager, SessionOwner& owner);

// Keeps one instance listening and hands each connected client to `serve` until
// `*stop` is set; the loop disconnects the client afterwards. Returns at once when it
// is already set.
void RunServerLoop(const std::atomic<bool>* stop, PipeListener& listener,
                   const std::function<void(PipeInstance&)>& serve);

// Releases a loop that waits for a client: up to 20 client opens, 50 ms apart.
// `try_open` returns 0 when it connected (and closed again), else the error code.
void WakeServer(const std::function<std::uint32_t()>& try_open,
                const std::function<void(std::uint32_t)>& sleep);

}  // namespace varnel::service
