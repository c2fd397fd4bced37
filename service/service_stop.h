#pragma once
#include <functional>
#include <thread>

namespace varnel {
class ConnectionManager;
}

namespace varnel::service {

// The service's stop once its stop flag is set and the server woken: the exchange in
// progress finishes and no other is served, and only then the engine stops and makes
// its final clean-up. In this order a start read at the moment of the stop cannot
// leave a session behind a stopped service.
void FinishServiceStop(std::thread* server, const std::function<ConnectionManager&()>& manager);

}  // namespace varnel::service
