/*
 * Turns one decoded pipe request into a reply string: "OK", "ERR:" plus a reason, or a formatted
 * status. Start and stop consult SessionOwner before touching the manager. A start records its
 * caller as owner only after the manager accepts it. Status reports traffic only while a session
 * is active.
 */
#include "service/command_handler.h"

#include <cstdint>
#include <mutex>

#include "engine/support/tunnel_log.h"
#include "engine/connection_manager.h"
#include "ipc/command.h"
#include "ipc/start_payload.h"
#include "ipc/status_payload.h"

namespace varnel::service {
namespace {

std::string HandleStart(ConnectionManager& manager, const std::string& payload, const CallerIdentity& caller,
                        SessionOwner& owner) {
  TunnelLog("IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
  // An empty payload is refused before any ownership check or manager call.
  if (payload.empty()) {
    TunnelLog("IPC start failed: missing config");
    return "ERR:Missing VPN config.";
  }
  // A start replaces the running session.
  const std::string refusal = owner.Refusal(caller, manager.IsSessionActive());
  if (!refusal.empty()) {
    TunnelLog("IPC start refused: the running session belongs to another user");
    return "ERR:" + refusal;
  }
  const ipc::StartRequest request = ipc::DecodeStartPayload(payload);
  // Proxy-only requests are only logged here and still go on to start.
  if (request.proxy_only) {
    // Proxy settings are per user: the service's are its own account's, not the user's.
    TunnelLog("IPC start: proxy-only mode through the service changes only the service account's proxy settings");
  }
  std::string error;
  // Ownership is recorded only on success, so a failed start leaves the previous owner in place.
  if (manager.Start(request.config, request.proxy_only, &error)) {
    owner.Record(caller);
    TunnelLog("IPC start accepted");
    return "OK";
  }
  TunnelLog("IPC start failed: " + error);
  // A failure without a message still gets a readable reason after "ERR:".
  return "ERR:" + (error.empty() ? std::string("Could not start VPN.") : error);
}

// Two flags are reported: whether a session is active and whether the manager reports itself
// running.
std::string StatusReply(ConnectionManager& manager) {
  const bool running = manager.IsSessionActive();
  const bool tunnel = manager.IsRunning();
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  // An engine keeps its last session's totals; they are not this moment's traffic.
  if (running) manager.GetTrafficStats(&up, &down);
  return ipc::FormatStatusReply(running, tunnel, static_cast<std::int64_t>(up),
                                static_cast<std::int64_t>(down));
}

// A stop does not clear the recorded owner; Refusal ignores it anyway while no session is active,
// and the next successful start overwrites it.
std::string HandleStop(ConnectionManager& manager, const CallerIdentity& caller, SessionOwner& owner) {
  TunnelLog("IPC stop");
  const std::string refusal = owner.Refusal(caller, manager.IsSessionActive());
  if (!refusal.empty()) {
    TunnelLog("IPC stop refused: the running session belongs to another user");
    return "ERR:" + refusal;
  }
  manager.Stop();
  return "OK";
}

}  // namespace

bool HandleCommand(ConnectionManager& manager, std::uint32_t command, const std::string& payload,
                   const CallerIdentity& caller, SessionOwner& owner, std::string* reply) {
  switch (command) {
    case static_cast<std::uint32_t>(ipc::Command::Ping):
      TunnelLog("IPC ping");
      *reply = "OK";
      break;
    case static_cast<std::uint32_t>(ipc::Command::Start):
      *reply = HandleStart(manager, payload, caller, owner);
      break;
    case static_cast<std::uint32_t>(ipc::Command::Stop):
      *reply = HandleStop(manager, caller, owner);
      break;
    case static_cast<std::uint32_t>(ipc::Command::Status):
      *reply = StatusReply(manager);
      break;
    default:
      *reply = "ERR:Unknown command.";
      break;
  }
  return true;
}


}  // namespace varnel::service
