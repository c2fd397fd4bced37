#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/ipv4.h"

namespace varnel::os {

struct Ipv4Unicast {
  Ipv4 address = 0;
  std::uint8_t prefix_length = 0;
};

struct AdapterInfo {
  std::string friendly_name;  // UTF-8
  std::uint32_t if_index = 0;  // IPv4 interface index
  std::uint64_t luid = 0;
  std::string guid;            // "{...}": names the adapter's keys in the registry
  std::uint32_t if_type = 0;   // IF_TYPE_*: 6 Ethernet, 24 loopback, 71 Wi-Fi, 53 tunnel-like
  bool oper_up = false;
  bool dhcp = false;
  std::vector<Ipv4Unicast> ipv4_unicast;
  std::vector<Ipv4> ipv4_dns;         // absent when the query skips DNS servers
  std::vector<std::string> ipv6_dns;  // textual
};

// The adapter-list queries the engines make; each maps to one family and flag set.
enum class AdapterQuery {
  kIpv4WithPrefixes,  // IPv4, prefixes, no DNS servers, no multicast (0x1c)
  kAllFamilies,       // IPv4 and IPv6, no anycast, no multicast (6)
  kAllInterfaces,     // IPv4 and IPv6, every interface, no DNS servers, no multicast (0x10c)
};

struct AdapterListing {
  bool ok = false;  // false: the sizing call or the read failed
  bool sizing_failed = false;  // the sizing call did not ask for a buffer
  std::vector<AdapterInfo> adapters;
};

struct InterfaceMetric {
  std::uint32_t metric = 0;
  bool automatic = false;
};

// The machine's network adapters and their IPv4 interface settings.
class AdapterTable {
 public:
  virtual ~AdapterTable() = default;
  // The sizing call first; its overflow answer sizes the buffer of the read.
  virtual AdapterListing QueryAdapters(AdapterQuery query) = 0;
  // Deletes one IPv4 unicast address of an adapter; true when the system removed it.
  virtual bool DeleteUnicastAddress(std::uint64_t luid, std::uint32_t if_index, Ipv4 address) = 0;
  // The IPv4 interface entry's metric; absent when the entry cannot be read.
  virtual std::optional<InterfaceMetric> GetInterfaceMetric(std::uint32_t if_index) = 0;
  virtual bool SetInterfaceMetric(std::uint32_t if_index, const InterfaceMetric& metric) = 0;

  // Every interface of every family; empty when the list cannot be read.
  std::vector<AdapterInfo> ListAdapters() { return QueryAdapters(AdapterQuery::kAllInterfaces).adapters; }
};

}  // namespace varnel::os
