/*
 * Thin entry points: the service choice asks the IPC client whether the tunnel service is
 * installed, and both elevation calls go to the current plugin platform, so a platform installed
 * with UsePluginPlatform answers them.
 */
#include "plugin/core/elevation.h"

#include "plugin/core/plugin_platform.h"
#include "plugin/core/vpn_ipc_client.h"

namespace varnel::plugin {

bool ShouldUseTunnelService() { return ipc::VpnIpcClient::IsServiceInstalled(); }

bool IsProcessElevated() { return CurrentPluginPlatform().IsProcessElevated(); }

bool RequestElevationRestart() { return CurrentPluginPlatform().RequestElevationRestart(); }

}  // namespace varnel::plugin
