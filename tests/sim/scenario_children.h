#pragma once
// The children a scenario's engine launched, by kind, as the launch handler saw them.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnel::sim {

enum class ChildKind { kXray, kTun2Socks, kValidation };

inline bool ChildKindFromName(const std::string& name, ChildKind* kind) {
  if (name == "xray") *kind = ChildKind::kXray;
  else if (name == "tun2socks") *kind = ChildKind::kTun2Socks;
  else if (name == "validation") *kind = ChildKind::kValidation;
  else return false;
  return true;
}

// The engine's children as the launch handler saw them.
class Children {
 public:
  void Record(ChildKind kind, std::uint32_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    launched_.push_back({kind, id});
  }
  std::optional<std::uint32_t> Latest(ChildKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = launched_.rbegin(); it != launched_.rend(); ++it) {
      if (it->first == kind) return it->second;
    }
    return std::nullopt;
  }
  std::vector<std::uint32_t> All() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::uint32_t> ids;
    for (const auto& entry : launched_) ids.push_back(entry.second);
    return ids;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<ChildKind, std::uint32_t>> launched_;
};

}  // namespace varnel::sim
