/*
 * Counts resolver cache flushes so tests can check how many the engine asked for; every flush
 * succeeds.
 */
#pragma once
#include <atomic>

#include "engine/os/dns_cache.h"

namespace varnel::sim {

class SimDnsCache : public os::DnsCache {
 public:
  bool FlushResolverCache() override {
    flushes.fetch_add(1);
    return true;
  }
  std::atomic<int> flushes{0};
};

}  // namespace varnel::sim
