#pragma once
#include <cstdint>
#include <string>

namespace varnel {
class ConnectionManager;
}

namespace varnel::service {

// Computes the reply to one verified request and carries it out on `manager`. Always
// returns true: every command value, valid or not, gets a reply.
bool HandleCommand(ConnectionManager& manager, std::uint32_t command, const std::string& payload,
                   std::string* reply);
// The same on the process-wide manager.
bool HandleCommand(std::uint32_t command, const std::string& payload, std::string* reply);

}  // namespace varnel::service
