#include "engine/tunnel/dns_protection.h"

namespace varnel {

void NeutralizeDns(const std::string& /*adapter_name*/, std::vector<DnsRestoreRecord>* /*saved*/) {}

void RestoreDnsAsync(std::vector<DnsRestoreRecord> /*records*/) {}

DnsGuard& DnsGuard::Instance() {
  static DnsGuard guard;
  return guard;
}

void DnsGuard::Remove() {}

void RestoreResolverPolicy() {}

}  // namespace varnel
