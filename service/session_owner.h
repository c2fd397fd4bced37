#pragma once
// Who started the service's running session. Any local user may reach the pipe: one of
// them may not end or replace another user's tunnel.
#include <mutex>
#include <string>

#include "service/caller_identity.h"

namespace varnel::service {

class SessionOwner {
 public:
  // Why `caller` may not stop or replace the running session; empty when it may (no
  // session runs, it is the starter's user, an administrator or the service itself).
  std::string Refusal(const CallerIdentity& caller, bool session_active) const;
  // `caller` started the session that now runs.
  void Record(const CallerIdentity& caller);

 private:
  mutable std::mutex mutex_;
  std::string user_;
};

// The one the service's pipe server uses.
SessionOwner& ProcessSessionOwner();

}  // namespace varnel::service
