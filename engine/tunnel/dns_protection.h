#pragma once
// DNS leak protection seen from the connect and the disconnect: the physical adapters
// taken out of the resolver picture while connected, and given back afterwards.
// This build changes no DNS setting yet: the calls keep their place in the sequence.
#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

// What one neutralised adapter had before.
struct DnsRestoreRecord {
  std::string name;
  std::uint32_t if_index = 0;
  bool dhcp_enabled = false;
  std::vector<std::string> ipv4_servers;
  bool metric_saved = false;
  std::uint32_t previous_metric = 0;
  bool previous_automatic_metric = false;
};

// Neutralises the physical adapters' DNS and arms the guard; the records go to `saved`.
void NeutralizeDns(const std::string& adapter_name, std::vector<DnsRestoreRecord>* saved);
// Gives the records back; run on a detached thread by the disconnect.
void RestoreDnsAsync(std::vector<DnsRestoreRecord> records);

// The process-wide DNS guard (filters that keep port 53 off the physical adapters).
class DnsGuard {
 public:
  static DnsGuard& Instance();
  // Deletes what this process installed.
  void Remove();
};

// Puts the resolver switches back if they were changed.
void RestoreResolverPolicy();

}  // namespace varnel
