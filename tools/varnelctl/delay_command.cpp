/*
 * Runs one of two delay probes and reports through Report. Report prints the delay in milliseconds
 * and turns a negative result into exit code 1. The server probe builds a ProxyService over the
 * given OS set.
 */
#include "tools/varnelctl/delay_command.h"

#include <ostream>

#include "engine/probe/delay_probe.h"
#include "engine/proxy/proxy_service.h"

namespace varnel::ctl {
namespace {

int Report(int delay, std::ostream& out) {
  out << delay << "\n";
  return delay < 0 ? 1 : 0;
}

}  // namespace

int DelayThroughSocksCommand(os::Os& system, std::uint16_t port, const std::string& url, std::ostream& out) {
  return Report(TunnelSocksDelayProbe(system, port, url), out);
}

int ServerDelayCommand(os::Os& system, const std::string& config, const std::string& url, std::ostream& out) {
  // The ProxyService lives only for this call.
  ProxyService proxy(system);
  return Report(proxy.MeasureServerDelay(config, url), out);
}

}  // namespace varnel::ctl
