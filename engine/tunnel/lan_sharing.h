#pragma once
// The firewall rule that lets devices on the local subnet reach the shared proxy ports.
#include <cstdint>
#include <vector>

#include "engine/os/command_runner.h"

namespace varnel {

// Replaces any earlier rule; opens nothing when `ports` is empty.
void EnableLanProxySharing(os::CommandRunner& runner, const std::vector<std::int32_t>& ports);
// `rule_added`: this session added the rule, so a failed delete is tried once more
// (a rule left open would let the LAN in after the tunnel is gone).
void DisableLanProxySharing(os::CommandRunner& runner, bool rule_added = false);

}  // namespace varnel
