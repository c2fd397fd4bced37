/*
 * Keeps the starting user's SID under a mutex and refuses other users while a session runs.
 */
#include "service/session_owner.h"

namespace varnel::service {

std::string SessionOwner::Refusal(const CallerIdentity& caller, bool session_active) const {
  // System and administrator callers pass without taking the lock.
  if (!session_active || caller.system || caller.administrator) return std::string();
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty SID never matches, so a caller whose token was unreadable is refused.
  if (!caller.user.empty() && caller.user == user_) return std::string();
  return "The running VPN session belongs to another user; only that user or an administrator may end or replace it.";
}

void SessionOwner::Record(const CallerIdentity& caller) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_ = caller.user;
}

SessionOwner& ProcessSessionOwner() {
  static SessionOwner owner;
  return owner;
}

}  // namespace varnel::service
