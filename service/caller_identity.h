#pragma once
#include <string>

namespace varnel::service {

// Who is on the other end of a pipe connection, read from the calling process's token.
struct CallerIdentity {
  std::string user;            // the token's user SID ("S-1-5-21-..."); empty when unreadable
  bool administrator = false;  // the Administrators group is enabled (an elevated token)
  bool system = false;         // LocalSystem: the service itself
};

}  // namespace varnel::service
