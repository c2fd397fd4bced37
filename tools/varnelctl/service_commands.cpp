/*
 * Runs each service command as a single static VpnIpcClient call and turns its success flag and
 * error text into output and an exit code. The shared Report prints OK on success and otherwise
 * the error text. When the client left the error text empty, Report prints a generic line instead.
 */
#include "tools/varnelctl/service_commands.h"

#include <ostream>

#include "plugin/core/vpn_ipc_client.h"

namespace varnel::ctl {
namespace {

using ipc::VpnIpcClient;

int Report(bool ok, const std::string& error, std::ostream& out, std::ostream& err) {
  if (ok) {
    out << "OK" << std::endl;
    return 0;
  }
  err << "varnelctl: " << (error.empty() ? "the service gave an unexpected reply" : error) << std::endl;
  return 1;
}

}  // namespace

int PingCommand(std::ostream& out, std::ostream& err) {
  std::string error;
  const bool ok = VpnIpcClient::Ping(&error);
  return Report(ok, error, out, err);
}

int StatusCommand(std::ostream& out, std::ostream& err) {
  ipc::StatusPayload status;
  std::string error;
  // A failed query prints no status line, only the error, and exits 1.
  if (!VpnIpcClient::QueryStatus(&status, &error)) return Report(false, error, out, err);
  out << "running=" << (status.running ? 1 : 0) << " tunnel=" << (status.tunnelReady ? 1 : 0)
      << " up=" << status.upBytes << " down=" << status.downBytes << std::endl;
  return 0;
}

int StopCommand(std::ostream& out, std::ostream& err) {
  std::string error;
  const bool ok = VpnIpcClient::Stop(&error);
  return Report(ok, error, out, err);
}

int StartCommand(const std::string& config, bool proxy_only, std::ostream& out, std::ostream& err) {
  std::string error;
  const bool ok = VpnIpcClient::StartWithEnsure(config, proxy_only, &error);
  return Report(ok, error, out, err);
}

}  // namespace varnel::ctl
