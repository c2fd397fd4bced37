// The IP Helper and resolver reads against what Wine 8 really provides. Only reads run
// here: the writes (route, address and metric changes) would alter the machine.
//
// What Wine 8.0 answered when probed (the host: eth0 192.0.2.2/24, gateway 192.0.2.1):
//  - GetIpForwardTable: sizing call 122, then two rows: 0.0.0.0/0 via 192.0.2.1 and
//    192.0.2.0/24 on eth0. No loopback route.
//  - GetBestRoute answers 0 for every destination, with the longest matching table row
//    (the default route even for 127.0.0.1).
//  - GetIpForwardTable2(AF_INET6) succeeds with no rows although the host has an IPv6
//    default route; the IPv4 table of the same call does hold a prefix-0 row.
//  - GetAdaptersAddresses: sizing call 111 for every flag set; "lo" (type 24,
//    127.0.0.1/8), ifb0, ifb1, eth0, all with an IPv4 index; DNS servers are the host's
//    resolv.conf servers, repeated on every adapter.
//  - GetAddrInfoW: "localhost" gives 127.0.0.1; ".invalid" names fail (11001).
//  - GetIpInterfaceEntry, InitializeIpInterfaceEntry and InitializeUnicastIpAddressEntry
//    are unimplemented: calling one aborts the process.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/os/win/win_os.h"

namespace {

using varnel::os::AdapterInfo;
using varnel::os::AdapterQuery;
using varnel::os::Ipv4;
using varnel::os::RouteRead;
using varnel::os::RouteRow;
using varnel::os::win::WinAdapterTable;
using varnel::os::win::WinResolver;
using varnel::os::win::WinRouteTable;

bool RunningUnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// Leading ones then zeros; the prefix length, or -1 when the mask has holes.
int PrefixLength(Ipv4 mask) {
  int length = 0;
  while (length < 32 && (mask & (0x80000000u >> length)) != 0) ++length;
  const Ipv4 expected = length == 0 ? 0 : ~0u << (32 - length);
  return mask == expected ? length : -1;
}

Ipv4 Parse(const char* dotted) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, dotted, &a), 1) << dotted;
  return ntohl(a.s_addr);
}

bool IsValidUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (lead >= 0x80) {
      if ((lead & 0xE0) == 0xC0) extra = 1;
      else if ((lead & 0xF0) == 0xE0) extra = 2;
      else if ((lead & 0xF8) == 0xF0) extra = 3;
      else return false;
    }
    if (text.size() - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

// The IPv4 name servers the Linux host gives Wine.
std::set<Ipv4> HostNameServers() {
  std::ifstream in("Z:\\etc\\resolv.conf");
  std::set<Ipv4> servers;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    in_addr a{};
    if (words >> key >> value && key == "nameserver" && inet_pton(AF_INET, value.c_str(), &a) == 1) {
      servers.insert(ntohl(a.s_addr));
    }
  }
  return servers;
}

std::vector<RouteRow> ReadRoutesOrFail() {
  WinRouteTable routes;
  auto read = routes.ReadIpv4Routes();
  EXPECT_EQ(read.outcome, RouteRead::kOk);
  return read.rows;
}

TEST(WinNetworkReads, SizingCallsAskForABuffer) {
  // The reads refuse any other first answer; this is what the platform gives.
  ULONG size = 0;
  EXPECT_EQ(GetIpForwardTable(nullptr, &size, FALSE), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
  EXPECT_GT(size, 0u);
  const struct {
    ULONG family;
    ULONG flags;
  } shapes[] = {{AF_INET, 0x1c}, {AF_UNSPEC, 6}, {AF_UNSPEC, 0x10c}};
  for (const auto& s : shapes) {
    size = 0;
    EXPECT_EQ(GetAdaptersAddresses(s.family, s.flags, nullptr, nullptr, &size),
              static_cast<ULONG>(ERROR_BUFFER_OVERFLOW))
        << s.flags;
    EXPECT_GT(size, 0u) << s.flags;
  }
}

TEST(WinNetworkReads, RouteRowsAreWellFormed) {
  const auto rows = ReadRoutesOrFail();
  ASSERT_FALSE(rows.empty());
  WinAdapterTable adapters;
  std::set<std::uint32_t> indexes;
  for (const auto& a : adapters.ListAdapters()) indexes.insert(a.if_index);
  bool has_default = false;
  for (const auto& r : rows) {
    const int length = PrefixLength(r.mask);
    EXPECT_GE(length, 0) << std::hex << r.mask;
    EXPECT_EQ(r.destination & ~r.mask, 0u) << std::hex << r.destination << "/" << r.mask;
    EXPECT_EQ(indexes.count(r.if_index), 1u) << r.if_index;
    EXPECT_TRUE(r.type >= MIB_IPROUTE_TYPE_OTHER && r.type <= MIB_IPROUTE_TYPE_INDIRECT) << r.type;
    if (r.mask == 0) has_default = true;
  }
  EXPECT_TRUE(has_default);
}

TEST(WinNetworkReads, DefaultGatewayLiesOnALinkRoute) {
  const auto rows = ReadRoutesOrFail();
  for (const auto& gateway : rows) {
    if (gateway.mask != 0) continue;
    const bool on_link = std::any_of(rows.begin(), rows.end(), [&](const RouteRow& r) {
      return r.mask != 0 && r.if_index == gateway.if_index && (gateway.next_hop & r.mask) == r.destination;
    });
    EXPECT_TRUE(on_link) << std::hex << gateway.next_hop;
  }
}

// A subnet route of the table is the subnet of an address the adapter list shows.
TEST(WinNetworkReads, SubnetRouteMatchesAnAdapterAddress) {
  const auto rows = ReadRoutesOrFail();
  WinAdapterTable adapters;
  const auto listing = adapters.QueryAdapters(AdapterQuery::kIpv4WithPrefixes);
  ASSERT_TRUE(listing.ok);
  bool matched = false;
  for (const auto& r : rows) {
    if (r.mask == 0 || r.mask == ~0u) continue;
    for (const auto& a : listing.adapters) {
      if (a.if_index != r.if_index) continue;
      for (const auto& u : a.ipv4_unicast) {
        if ((u.address & r.mask) == r.destination && u.prefix_length == PrefixLength(r.mask)) matched = true;
      }
    }
  }
  EXPECT_TRUE(matched);
}

TEST(WinNetworkReads, BestRouteIsTheLongestMatchingTableRow) {
  const auto rows = ReadRoutesOrFail();
  std::vector<Ipv4> destinations = {Parse("127.0.0.1"), Parse("1.0.0.1")};
  // A host inside a subnet route: its byte-swapped twin would take another route.
  for (const auto& r : rows) {
    const int length = PrefixLength(r.mask);
    if (length > 0 && length < 31) {
      destinations.push_back(r.destination + 1);
      break;
    }
  }
  ASSERT_EQ(destinations.size(), 3u) << "no subnet route to aim inside";
  WinRouteTable routes;
  for (const Ipv4 destination : destinations) {
    const RouteRow* longest = nullptr;
    for (const auto& r : rows) {
      if ((destination & r.mask) == r.destination && (longest == nullptr || r.mask > longest->mask ||
                                                     (r.mask == longest->mask && r.metric1 < longest->metric1))) {
        longest = &r;
      }
    }
    ASSERT_NE(longest, nullptr) << std::hex << destination;
    const auto best = routes.FindBestRoute(destination);
    ASSERT_EQ(best.error, 0u) << std::hex << destination;
    EXPECT_EQ(best.row.destination, longest->destination) << std::hex << destination;
    EXPECT_EQ(best.row.mask, longest->mask) << std::hex << destination;
    EXPECT_EQ(best.row.next_hop, longest->next_hop) << std::hex << destination;
    EXPECT_EQ(best.row.if_index, longest->if_index) << std::hex << destination;
  }
}

TEST(WinNetworkReads, Ipv6DefaultRouteAsWineReportsIt) {
  if (!RunningUnderWine()) GTEST_SKIP() << "the answer depends on the machine";
  // Wine lists no IPv6 routes; its IPv4 table has a prefix-0 row, so a read of the
  // wrong family would answer true here.
  EXPECT_FALSE(WinRouteTable().HasIpv6DefaultRoute());
}

TEST(WinNetworkReads, EveryAdapterQueryListsSaneAdapters) {
  const AdapterQuery queries[] = {AdapterQuery::kIpv4WithPrefixes, AdapterQuery::kAllFamilies,
                                  AdapterQuery::kAllInterfaces};
  WinAdapterTable table;
  std::map<std::uint32_t, AdapterInfo> every;
  for (const auto& a : table.QueryAdapters(AdapterQuery::kAllInterfaces).adapters) every[a.if_index] = a;
  ASSERT_FALSE(every.empty());
  for (const auto query : queries) {
    const auto listing = table.QueryAdapters(query);
    const int q = static_cast<int>(query);
    ASSERT_TRUE(listing.ok) << q;
    ASSERT_FALSE(listing.adapters.empty()) << q;
    bool loopback = false;
    for (const auto& a : listing.adapters) {
      EXPECT_FALSE(a.friendly_name.empty()) << q;
      EXPECT_TRUE(IsValidUtf8(a.friendly_name)) << q << " " << a.friendly_name;
      EXPECT_NE(a.if_index, 0u) << q << " " << a.friendly_name;
      // A LUID carries the interface type in its top 16 bits.
      EXPECT_EQ(a.luid >> 48, a.if_type) << q << " " << a.friendly_name;
      const auto same = every.find(a.if_index);
      ASSERT_NE(same, every.end()) << q << " " << a.friendly_name;
      EXPECT_EQ(same->second.friendly_name, a.friendly_name) << q;
      EXPECT_EQ(same->second.luid, a.luid) << q;
      for (const auto& u : a.ipv4_unicast) EXPECT_LE(u.prefix_length, 32) << q << " " << a.friendly_name;
      if (a.if_type == IF_TYPE_SOFTWARE_LOOPBACK) {
        loopback = true;
        EXPECT_TRUE(a.oper_up) << q;
        EXPECT_FALSE(a.dhcp) << q;
        ASSERT_EQ(a.ipv4_unicast.size(), 1u) << q;
        EXPECT_EQ(a.ipv4_unicast[0].address, Parse("127.0.0.1")) << q;
        EXPECT_EQ(a.ipv4_unicast[0].prefix_length, 8) << q;
      }
      if (query != AdapterQuery::kAllFamilies) {
        EXPECT_TRUE(a.ipv4_dns.empty()) << q << " " << a.friendly_name;
        EXPECT_TRUE(a.ipv6_dns.empty()) << q << " " << a.friendly_name;
      }
    }
    EXPECT_TRUE(loopback) << q;
  }
}

TEST(WinNetworkReads, DnsServersAreTheHostResolvers) {
  const auto expected = HostNameServers();
  ASSERT_FALSE(expected.empty());
  WinAdapterTable table;
  const auto listing = table.QueryAdapters(AdapterQuery::kAllFamilies);
  ASSERT_TRUE(listing.ok);
  std::set<Ipv4> reported;
  for (const auto& a : listing.adapters) {
    reported.insert(a.ipv4_dns.begin(), a.ipv4_dns.end());
    for (const auto& text : a.ipv6_dns) {
      in6_addr parsed{};
      EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), &parsed), 1) << text;
    }
  }
  EXPECT_EQ(reported, expected);
}

TEST(WinNetworkReads, ResolvesIpv4Names) {
  const struct {
    std::string host;
    std::optional<std::vector<std::string>> expected;
  } cases[] = {
      {"localhost", std::vector<std::string>{"127.0.0.1"}},
      {"127.0.0.1", std::vector<std::string>{"127.0.0.1"}},
      {"no-such-host.invalid", std::nullopt},
      {"\xD1\x81\xD0\xB5\xD1\x82\xD1\x8C.invalid", std::nullopt},  // "сеть.invalid"
      // Cut at the NUL this would be "localhost".
      {std::string("localhost\0.invalid", 18), std::nullopt},
  };
  WinResolver resolver;
  for (const auto& c : cases) EXPECT_EQ(resolver.ResolveIpv4(c.host), c.expected) << c.host;
}

TEST(WinNetworkReads, InterfaceMetricOfAListedInterface) {
  if (RunningUnderWine()) {
    GTEST_SKIP() << "Wine 8 has no GetIpInterfaceEntry or InitializeIpInterfaceEntry: calling "
                    "either aborts the process";
  }
  WinAdapterTable table;
  for (const auto& a : table.QueryAdapters(AdapterQuery::kIpv4WithPrefixes).adapters) {
    if (a.if_type == IF_TYPE_SOFTWARE_LOOPBACK) {
      EXPECT_TRUE(table.GetInterfaceMetric(a.if_index).has_value());
    }
  }
  EXPECT_FALSE(table.GetInterfaceMetric(0xFFFFFFF0u).has_value());
}

}  // namespace
