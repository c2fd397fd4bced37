#pragma once
#include <string>
#include <vector>

#include "engine/os/adapter_table.h"

namespace varnel {

// "Varnel" exactly, or "Varnel" + one blank + decimal digits.
bool IsTunnelAdapterName(const std::string& friendly_name);

// The tunnel adapter's name among `adapters`: the exact name wins, else the lowest
// number; empty when none qualifies.
std::string FindTunnelAdapterName(const std::vector<os::AdapterInfo>& adapters);

// True when any adapter carries a tunnel adapter name.
bool IsTunnelAdapterListed(os::AdapterTable& table);

}  // namespace varnel
