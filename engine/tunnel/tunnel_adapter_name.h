#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "engine/os/adapter_table.h"

namespace varnel {

// "Varnel" exactly, or "Varnel" + one blank + decimal digits.
bool IsTunnelAdapterName(const std::string& friendly_name);

// The adapter a session runs on is the one tun2socks created for it (Wintun gives it
// the name "Varnel" and renames an older one "Varnel 2"), pinned by its LUID once the
// connect has found it; 0 unpins. The pin is the process's: one session at a time.
void PinTunnelAdapter(std::uint64_t luid);
std::uint64_t PinnedTunnelAdapter();

// The tunnel adapter among `adapters`: while pinned, the pinned adapter under whatever
// name it has now and no other; else by name, the exact name before the lowest number,
// never the holder's own adapter (it has no session and carries no traffic). Null when
// there is none.
const os::AdapterInfo* FindTunnelAdapter(const std::vector<os::AdapterInfo>& adapters);

// FindTunnelAdapter's name; empty when there is none.
std::string FindTunnelAdapterName(const std::vector<os::AdapterInfo>& adapters);

// True when any adapter carries a tunnel adapter name.
bool IsTunnelAdapterListed(os::AdapterTable& table);

}  // namespace varnel
