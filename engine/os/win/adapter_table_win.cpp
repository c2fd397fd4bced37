/*
 * Reads network adapters through the IP Helper API and changes their IPv4 addresses and interface
 * metrics. QueryAdapters sizes a buffer and fills it with GetAdaptersAddresses, using the family
 * and flags chosen for the query kind. It then converts each native record into an AdapterInfo
 * that holds host-order IPv4 addresses and textual IPv6 DNS servers. The metric setter first reads
 * the interface's current IPv4 row, so that only the metric fields change.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cwchar>
#include <vector>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

struct QueryShape {
  ULONG family;
  ULONG flags;
};

// Every query skips multicast addresses. Only kIpv4WithPrefixes asks for on-link prefixes, and
// only kAllFamilies keeps the DNS server lists. kAllInterfaces also asks for interfaces the
// default listing leaves out, and a value outside the enum gets that same shape.
QueryShape ShapeOf(AdapterQuery query) {
  switch (query) {
    case AdapterQuery::kIpv4WithPrefixes:
      return {AF_INET, GAA_FLAG_INCLUDE_PREFIX | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST};
    case AdapterQuery::kAllFamilies:
      return {AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST};
    case AdapterQuery::kAllInterfaces:
      break;
  }
  return {AF_UNSPEC, GAA_FLAG_INCLUDE_ALL_INTERFACES | GAA_FLAG_SKIP_DNS_SERVER | GAA_FLAG_SKIP_MULTICAST};
}

AdapterInfo FromNative(const IP_ADAPTER_ADDRESSES& a) {
  AdapterInfo info;
  if (a.FriendlyName != nullptr) info.friendly_name = WideToUtf8(a.FriendlyName, wcslen(a.FriendlyName));
  info.if_index = a.IfIndex;
  info.luid = a.Luid.Value;
  if (a.AdapterName != nullptr) info.guid = a.AdapterName;
  info.if_type = a.IfType;
  info.oper_up = a.OperStatus == IfOperStatusUp;
  info.dhcp = (a.Flags & IP_ADAPTER_DHCP_ENABLED) != 0;
  for (auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) {
    const sockaddr* sa = u->Address.lpSockaddr;
    if (sa == nullptr || sa->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    info.ipv4_unicast.push_back({ntohl(in->sin_addr.s_addr), u->OnLinkPrefixLength});
  }
  for (auto* d = a.FirstDnsServerAddress; d != nullptr; d = d->Next) {
    const sockaddr* sa = d->Address.lpSockaddr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      info.ipv4_dns.push_back(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
    } else if (sa->sa_family == AF_INET6) {
      // INET6_ADDRSTRLEN fits the longest textual IPv6 form. A failed conversion drops that server
      // rather than adding empty text.
      char text[INET6_ADDRSTRLEN] = {};
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      // inet_ntop takes a non-const pointer in older MinGW headers.
      if (inet_ntop(AF_INET6, const_cast<IN6_ADDR*>(&in6->sin6_addr), text, sizeof(text)) != nullptr) {
        info.ipv6_dns.emplace_back(text);
      }
    }
  }
  return info;
}

// The IPv4 entry of an interface, read so that a write changes only what the caller sets.
bool ReadIpv4Interface(std::uint32_t if_index, MIB_IPINTERFACE_ROW* row) {
  InitializeIpInterfaceEntry(row);
  row->Family = AF_INET;
  row->InterfaceIndex = if_index;
  return GetIpInterfaceEntry(row) == NO_ERROR;
}

}  // namespace

AdapterListing WinAdapterTable::QueryAdapters(AdapterQuery query) {
  AdapterListing listing;
  const QueryShape shape = ShapeOf(query);
  ULONG size = 0;
  // With a null buffer and size 0 the call must answer ERROR_BUFFER_OVERFLOW and report the size
  // it needs. Any other answer is reported as sizing_failed with no adapters.
  if (GetAdaptersAddresses(shape.family, shape.flags, nullptr, nullptr, &size) != ERROR_BUFFER_OVERFLOW) {
    listing.sizing_failed = true;
    return listing;
  }
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The list can grow between the sizing call and the read.
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    // Each overflow updates size to the new requirement. After three overflows the loop gives up
    // with status still an error.
    buffer.assign(size, 0);
    status = GetAdaptersAddresses(shape.family, shape.flags, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  // ok stays false on any read failure, which lets callers tell a failed read from a failed
  // sizing.
  if (status != NO_ERROR || buffer.empty()) return listing;
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    listing.adapters.push_back(FromNative(*a));
  }
  listing.ok = true;
  return listing;
}

bool WinAdapterTable::DeleteUnicastAddress(std::uint64_t luid, std::uint32_t if_index, Ipv4 address) {
  MIB_UNICASTIPADDRESS_ROW row;
  InitializeUnicastIpAddressEntry(&row);
  row.InterfaceLuid.Value = luid;
  row.InterfaceIndex = if_index;
  row.Address.si_family = AF_INET;
  // The row is identified by the LUID, the index and the address, with the address converted back
  // to network byte order.
  row.Address.Ipv4.sin_addr.s_addr = htonl(address);
  return DeleteUnicastIpAddressEntry(&row) == NO_ERROR;
}

std::optional<InterfaceMetric> WinAdapterTable::GetInterfaceMetric(std::uint32_t if_index) {
  MIB_IPINTERFACE_ROW row;
  if (!ReadIpv4Interface(if_index, &row)) return std::nullopt;
  return InterfaceMetric{row.Metric, row.UseAutomaticMetric != 0};
}

bool WinAdapterTable::SetInterfaceMetric(std::uint32_t if_index, const InterfaceMetric& metric) {
  MIB_IPINTERFACE_ROW row;
  if (!ReadIpv4Interface(if_index, &row)) return false;
  row.UseAutomaticMetric = metric.automatic ? TRUE : FALSE;
  row.Metric = metric.metric;
  // SetIpInterfaceEntry refuses an IPv4 row whose SitePrefixLength is not 0.
  row.SitePrefixLength = 0;
  return SetIpInterfaceEntry(&row) == NO_ERROR;
}

}  // namespace varnel::os::win
