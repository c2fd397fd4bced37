#pragma once
#include <optional>
#include <string>
#include <vector>

namespace varnel::os {

// Name resolution through the system resolver.
class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every IPv4 address the system returns for `host`, dotted, in its order (repeats
  // kept); absent when the socket library or the lookup failed.
  virtual std::optional<std::vector<std::string>> ResolveIpv4(const std::string& host) = 0;
};

}  // namespace varnel::os
