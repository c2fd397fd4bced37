/*
 * Converts between dotted IPv4 text and os::Ipv4 values whose high byte holds the first octet, and
 * classifies route prefixes. ParseIpv4 and FormatIpv4 are inverses for canonical text,
 * UnsafeRouteReason names destinations a route must not take, and WithinPrivateRange says whether
 * a whole prefix sits inside one private range.
 */
#include "engine/tunnel/ipv4_text.h"

namespace varnel {

std::optional<os::Ipv4> ParseIpv4(const std::string& text) {
  os::Ipv4 value = 0;
  size_t pos = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
    const size_t start = pos;
    unsigned byte = 0;
    // At most three digits are read per part: "1234.0.0.0" stops after 123 and then fails, because
    // '4' is not the expected dot.
    while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9') {
      byte = byte * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
    }
    if (pos == start || byte > 255) return std::nullopt;
    value = (value << 8) | byte;
  }
  if (pos != text.size()) return std::nullopt;
  return value;
}

std::string FormatIpv4(os::Ipv4 address) {
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

std::string UnsafeRouteReason(os::Ipv4 destination, os::Ipv4 mask) {
  // Among contiguous masks only /0 has the top bit clear, so a route over the whole space is
  // caught before any range is checked.
  if ((mask & 0x80000000u) == 0) return "prefix shorter than /1";
  if (destination == 0xffffffffu) return "broadcast address";
  struct Range {
    os::Ipv4 network;
    os::Ipv4 mask;
    const char* name;
  };
  static const Range kRanges[] = {
      {0x00000000u, 0xff000000u, "this-network range 0.0.0.0/8"},
      {0x7f000000u, 0xff000000u, "loopback range 127.0.0.0/8"},
      {0xa9fe0000u, 0xffff0000u, "link-local range 169.254.0.0/16"},
      {0xe0000000u, 0xf0000000u, "multicast range 224.0.0.0/4"},
      {0x0a005500u, 0xffffff00u, "tunnel subnet 10.0.85.0/24"},
  };
  for (const Range& range : kRanges) {
    if ((destination & range.mask) == range.network) return range.name;
  }
  return std::string();
}

bool WithinPrivateRange(os::Ipv4 destination, os::Ipv4 mask) {
  struct Range {
    os::Ipv4 network;
    os::Ipv4 mask;
  };
  static const Range kPrivate[] = {
      {0x0a000000u, 0xff000000u},  // 10.0.0.0/8
      {0xac100000u, 0xfff00000u},  // 172.16.0.0/12
      {0xc0a80000u, 0xffff0000u},  // 192.168.0.0/16
      {0x64400000u, 0xffc00000u},  // 100.64.0.0/10, shared address space
      {0xa9fe0000u, 0xffff0000u},  // 169.254.0.0/16
  };
  for (const Range& range : kPrivate) {
    if ((mask & range.mask) == range.mask && (destination & range.mask) == range.network) return true;
  }
  return false;
}

}  // namespace varnel
