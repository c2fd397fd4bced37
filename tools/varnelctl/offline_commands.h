#pragma once
#include <iosfwd>
#include <string>

#include "engine/os/system_os.h"

namespace varnel::ctl {

// Commands that work on a configuration file alone: no service, no privileges.
// `config` is the file's bytes. Each returns the process exit code.

// The text a tunnel connect would hand to Xray.
int TunnelConfigCommand(const std::string& config, std::ostream& out, std::ostream& err);
// The text proxy mode would hand to Xray.
int ProxyConfigCommand(const std::string& config, os::LocalPorts& ports, std::ostream& out, std::ostream& err);
// What the engines read from the configuration, as one JSON object.
int InspectCommand(const std::string& config, std::ostream& out, std::ostream& err);

}  // namespace varnel::ctl
