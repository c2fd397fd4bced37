#pragma once

namespace varnel {

// Control-panel host kept off the tunnel when the configuration names none; chosen
// at build time (CMake cache variable VARNEL_PANEL_HOST).
inline constexpr char kBuiltInPanelHost[] = VARNEL_PANEL_HOST;

}  // namespace varnel
