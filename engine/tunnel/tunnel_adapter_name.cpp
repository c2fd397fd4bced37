/*
 * Recognises tunnel adapter names, ranks them and picks the adapter a session uses. A process-wide
 * atomic LUID pin overrides name matching entirely. When nothing is pinned, the lowest rank wins:
 * "Varnel" ranks 0 and "Varnel N" ranks N+1, and the holder's adapter is never chosen.
 */
#include "engine/tunnel/tunnel_adapter_name.h"

#include <atomic>
#include <cstdint>

#include "engine/tunnel/wintun_holder.h"

namespace varnel {
namespace {

constexpr char kBaseName[] = "Varnel";
constexpr size_t kBaseLength = sizeof(kBaseName) - 1;

// Number after "Varnel ", or -1 for the exact name; false when not a tunnel name.
// Digit strings too long for 64 bits still qualify and sort last.
bool TunnelNameRank(const std::string& name, std::uint64_t* rank) {
  if (name.compare(0, kBaseLength, kBaseName) != 0) return false;
  if (name.size() == kBaseLength) {
    *rank = 0;
    return true;
  }
  // A blank with no digits after it, or any other character after the base name, fails.
  if (name.size() < kBaseLength + 2 || name[kBaseLength] != ' ') return false;
  std::uint64_t value = 0;
  bool overflow = false;
  for (size_t i = kBaseLength + 1; i < name.size(); ++i) {
    const char c = name[i];
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Flags overflow before value*10+digit could pass UINT64_MAX-1, leaving room for the +1; every
    // overflowing name then ranks UINT64_MAX.
    if (value > (UINT64_MAX - 1 - digit) / 10) overflow = true;
    if (!overflow) value = value * 10 + digit;
  }
  *rank = overflow ? UINT64_MAX : value + 1;
  return true;
}

std::atomic<std::uint64_t>& PinnedLuid() {
  // 0 means unpinned.
  static std::atomic<std::uint64_t> luid{0};
  return luid;
}

}  // namespace

bool IsTunnelAdapterName(const std::string& friendly_name) {
  std::uint64_t rank = 0;
  return TunnelNameRank(friendly_name, &rank);
}

void PinTunnelAdapter(std::uint64_t luid) { PinnedLuid().store(luid); }

std::uint64_t PinnedTunnelAdapter() { return PinnedLuid().load(); }

const os::AdapterInfo* FindTunnelAdapter(const std::vector<os::AdapterInfo>& adapters) {
  if (const std::uint64_t pinned = PinnedLuid().load()) {
    for (const os::AdapterInfo& adapter : adapters) {
      if (adapter.luid == pinned) return &adapter;
    }
    // A pinned adapter that is not listed yields null, with no fallback to names.
    return nullptr;
  }
  const os::AdapterInfo* best = nullptr;
  std::uint64_t best_rank = UINT64_MAX;
  for (const os::AdapterInfo& adapter : adapters) {
    std::uint64_t rank = 0;
    if (!TunnelNameRank(adapter.friendly_name, &rank) || IsHolderAdapterGuid(adapter.guid)) continue;
    // A later adapter of the same name replaces an earlier one.
    const bool same_name_again = best != nullptr && rank == best_rank && adapter.friendly_name == best->friendly_name;
    // "Varnel 1" and "Varnel 01" share rank 2 but differ in name, so the first one listed stays.
    if (best == nullptr || rank < best_rank || same_name_again) {
      best = &adapter;
      best_rank = rank;
    }
  }
  return best;
}

std::string FindTunnelAdapterName(const std::vector<os::AdapterInfo>& adapters) {
  const os::AdapterInfo* adapter = FindTunnelAdapter(adapters);
  return adapter != nullptr ? adapter->friendly_name : std::string();
}

bool IsTunnelAdapterListed(os::AdapterTable& table) {
  // Goes through FindTunnelAdapter, so while pinned this is true only when the pinned adapter is
  // listed.
  return !FindTunnelAdapterName(table.ListAdapters()).empty();
}

}  // namespace varnel
