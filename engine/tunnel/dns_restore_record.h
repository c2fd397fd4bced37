#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel {

// What one neutralised adapter had before.
struct DnsRestoreRecord {
  // What names the adapter for good: its GUID ("{...}"). The user may rename it and
  // Windows may hand its index out anew; the restore looks both up by the GUID. Empty
  // in an older journal.
  std::string guid;
  std::string name;             // when it was saved
  std::uint32_t if_index = 0;   // when it was saved
  bool dhcp_enabled = false;
  std::vector<std::string> ipv4_servers;
  bool metric_saved = false;
  std::uint32_t previous_metric = 0;
  bool previous_automatic_metric = false;
  // Whether the resolvers were set by hand, as the adapter's registry keys say;
  // absent when that could not be read.
  std::optional<bool> ipv4_static;
  std::vector<std::string> ipv6_servers;
  bool ipv6_static = false;
};

}  // namespace varnel
