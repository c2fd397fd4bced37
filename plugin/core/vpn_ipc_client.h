#pragma once
#include <string>

#include "ipc/command.h"
#include "ipc/service_link.h"
#include "ipc/status_payload.h"

namespace varnel::ipc {

// The tunnel service as its clients see it: installed or not, running or not, started
// on demand, and one request per pipe connection. Error texts may be null; they are
// written only on failure.
class VpnIpcClient {
 public:
  VpnIpcClient() = delete;

  static bool IsServiceInstalled();
  static bool IsServiceRunning();
  static bool EnsureServiceRunning(std::string* error);
  static bool Ping(std::string* error);
  static bool QueryStatus(StatusPayload* status, std::string* error);
  static bool Start(const std::string& config, bool proxy_only, std::string* error);
  // Start, after making sure the service runs and answers; retried once.
  static bool StartWithEnsure(const std::string& config, bool proxy_only, std::string* error);
  static bool Stop(std::string* error);

  // Replaces the machine's service link (tests, tools); null restores it.
  static void UseLink(ServiceLink* link);

 private:
  static bool SendRequest(Command command, const std::string& payload, std::string* reply,
                          std::string* error);
  static bool ParseStatusResponse(const std::string& response, StatusPayload* status, std::string* error);
  static bool SendExpectingOk(Command command, const std::string& payload, std::string* error);
  static void RestartDeafService();
};

}  // namespace varnel::ipc
