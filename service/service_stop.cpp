/*
 * Stops the service in order: it waits for the pipe-server thread, then stops the engine and shuts
 * it down.
 */
#include "service/service_stop.h"

#include "engine/connection_manager.h"

namespace varnel::service {

void FinishServiceStop(std::thread* server, const std::function<ConnectionManager&()>& manager) {
  if (server->joinable()) server->join();
  ConnectionManager& engine = manager();
  engine.Stop();
  engine.Shutdown();
}

}  // namespace varnel::service
