#pragma once
#include <cstdint>
#include <string>

#include "service/caller_identity.h"
#include "service/session_owner.h"

namespace varnel {
class ConnectionManager;
}

namespace varnel::service {

// Computes the reply to one verified request from `caller` and carries it out on
// `manager`. Always returns true: every command value, valid or not, gets a reply.
bool HandleCommand(ConnectionManager& manager, std::uint32_t command, const std::string& payload,
                   const CallerIdentity& caller, SessionOwner& owner, std::string* reply);

}  // namespace varnel::service
