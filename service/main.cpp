// Tunnel service entry. The pipe server and the service host join this program next;
// until then it proves that the engine links and starts.
#include <iostream>

#include "engine/tunnel/connection_manager.h"

int main(int argc, char** argv) {
  varnel::ConnectionManager& manager = varnel::ConnectionManager::Instance();
  std::cout << "VarnelTunnel: engine ready, tunnel adapter "
            << (manager.IsTunnelReady() ? "present" : "absent") << std::endl;
  return 0;
}
