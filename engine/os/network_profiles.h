#pragma once
#include <optional>
#include <string>
#include <vector>

namespace varnel::os {

// Windows' network list manager: the names users see for their networks.
class NetworkProfiles {
 public:
  virtual ~NetworkProfiles() = default;
  // The names of all networks; absent when the network list manager is unavailable.
  virtual std::optional<std::vector<std::string>> ListNetworkNames() = 0;
  // Renames every network called `current`; true when at least one was renamed.
  virtual bool RenameNetwork(const std::string& current, const std::string& renamed) = 0;
};

}  // namespace varnel::os
