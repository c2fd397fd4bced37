/*
 * Converts between IPv6 text and 16-byte addresses with inet_pton and inet_ntop, and tests whether
 * an address lies inside an address/length prefix by comparing its leading bits.
 */
#pragma once
// IPv6 addresses and prefixes as the simulated machine reads and writes them.
#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::sim {

using Ipv6Address = std::array<std::uint8_t, 16>;

inline std::optional<Ipv6Address> ParseIpv6(const std::string& text) {
  Ipv6Address address;
  if (inet_pton(AF_INET6, text.c_str(), address.data()) != 1) return std::nullopt;
  return address;
}

// "addr/len"; false when malformed or longer than 128 bits.
inline bool ParseIpv6Prefix(const std::string& text, Ipv6Address* address, int* length) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::optional<Ipv6Address> parsed = ParseIpv6(text.substr(0, slash));
  const std::string bits = text.substr(slash + 1);
  // The length must be one to three decimal digits, so stoi cannot throw; "fe80::/64" gives 64,
  // while "::/129" passes here and fails at the return.
  if (!parsed || bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  *address = *parsed;
  *length = std::stoi(bits);
  return *length <= 128;
}

inline bool InIpv6Prefix(const Ipv6Address& address, const Ipv6Address& prefix, int length) {
  for (int bit = 0; bit < length; ++bit) {
    // Bit 0 is the top bit of byte 0; bit 10 tests byte 1 with mask 0x20. A length of 0 matches
    // every address.
    const std::uint8_t mask = static_cast<std::uint8_t>(0x80u >> (bit % 8));
    if ((address[bit / 8] & mask) != (prefix[bit / 8] & mask)) return false;
  }
  return true;
}

inline std::string FormatIpv6(const Ipv6Address& address) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return text;
}

}  // namespace varnel::sim
