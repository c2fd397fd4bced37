#pragma once
#include <iosfwd>
#include <string>

namespace varnel::ctl {

// Commands that talk to the tunnel service over its pipe. Each prints the reply on
// `out` or the error text on `err` and returns the exit code: 0 done, 1 refused or
// failed.
int PingCommand(std::ostream& out, std::ostream& err);
// Prints the decoded record: "running=1 tunnel=0 up=120 down=950".
int StatusCommand(std::ostream& out, std::ostream& err);
int StopCommand(std::ostream& out, std::ostream& err);
// Starts the service when it is installed and stopped, then sends the configuration.
int StartCommand(const std::string& config, bool proxy_only, std::ostream& out, std::ostream& err);

}  // namespace varnel::ctl
