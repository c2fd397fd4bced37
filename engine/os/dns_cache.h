#pragma once

namespace varnel::os {

// The system resolver's cache.
class DnsCache {
 public:
  virtual ~DnsCache() = default;
  // Empties it through the resolver library's own export; false when that is missing.
  virtual bool FlushResolverCache() = 0;
};

}  // namespace varnel::os
