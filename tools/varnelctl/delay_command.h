#pragma once
#include <iosfwd>
#include <string>

#include "engine/os/system_os.h"

namespace varnel::ctl {

// "delay --socks PORT URL": a HEAD through the local SOCKS port, with the tunnel probe's
// rules; "delay --config FILE URL": the server-delay probe through a temporary Xray
// started with that configuration (`config` is the file's bytes). Prints the
// milliseconds or -1; exits 0, or 1 on -1.
int DelayThroughSocksCommand(os::Os& system, std::uint16_t port, const std::string& url, std::ostream& out);
int ServerDelayCommand(os::Os& system, const std::string& config, const std::string& url, std::ostream& out);

}  // namespace varnel::ctl
