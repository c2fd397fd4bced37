#pragma once
// Which way tunnels run, and the application's elevation.

namespace varnel::plugin {

// True when the tunnel service is installed (running or not): tunnels go through it.
// Elevation plays no part.
bool ShouldUseTunnelService();
bool IsProcessElevated();
// The elevated relaunch was started and this copy's message loop told to quit.
bool RequestElevationRestart();

}  // namespace varnel::plugin
