#pragma once
// The firewall rule that lets devices on the local subnet reach the shared proxy ports.
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "engine/os/command_runner.h"

namespace varnel {

// The requested ports that are inbound ports of the configuration Xray runs, in the
// requested order; each other one is refused with a log line (the rule would open it
// to the LAN for nothing of ours: 445, 3389...).
std::vector<std::int32_t> SharedInboundPorts(std::string_view config, const std::vector<std::int32_t>& requested);

// Replaces any earlier rule with one for `xray` alone on `ports`; opens nothing when
// `ports` is empty or the path cannot be quoted on a command line.
void EnableLanProxySharing(os::CommandRunner& runner, const std::vector<std::int32_t>& ports,
                           const std::filesystem::path& xray);
// `rule_added`: this session added the rule, so a failed delete is tried once more
// (a rule left open would let the LAN in after the tunnel is gone).
void DisableLanProxySharing(os::CommandRunner& runner, bool rule_added = false);

}  // namespace varnel
