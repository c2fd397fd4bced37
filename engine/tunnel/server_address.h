#pragma once
#include <string>

namespace varnel {

// Shape test only: four runs of 1 to 3 digits separated by dots (999.1.1.1 passes).
bool IsDottedQuad(const std::string& text);

// The VPN server's host (name or address, port and brackets dropped) as the
// configuration gives it; empty when none is found or it is a loopback value.
std::string ExtractServerAddress(const std::string& config);

}  // namespace varnel
