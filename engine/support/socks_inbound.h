#pragma once
// The local SOCKS inbound of a configuration, read from the root "inbounds" array as
// Xray reads it: each inbound object's own "tag", "protocol" and "port" members.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/support/json_reader.h"

namespace varnel {

// Protocol "mixed" is Xray's other name for its SOCKS inbound.
enum class SocksInboundRule {
  // Tunnel and plugin: tagged "in_proxy", "socks-in" or "socks"; else protocol socks.
  kTaggedOrSocks,
  // Proxy mode: tagged "in_proxy"; else protocol socks; else any inbound with a port.
  kInProxyOrSocksOrAny,
};

enum class SocksInboundFound { kTagged, kSocksProtocol, kAnyPort };

struct SocksInbound {
  SocksInboundFound found;
  std::string port_digits;  // as written, without quotes
};

struct SocksInboundSearch {
  // The inbound the rule picks among those with a port (a number or a string of digits).
  std::optional<SocksInbound> inbound;
  // The root object and its inbounds were read to their closing brackets: when no
  // inbound qualified, there is none, and a search of the raw text would only find
  // other blocks' ports.
  bool read_whole = false;
};

SocksInboundSearch FindSocksInbound(std::string_view config, SocksInboundRule rule);

// The port digits of the first inbound of protocol "http" that programs on this machine
// reach at localhost ("listen" absent, a loopback or an any address); nothing when
// there is none.
std::optional<std::string> FindLocalHttpInboundPort(std::string_view config);

// Calls `visit` with the digits of each inbound object's "port" members, in text order.
void ForEachInboundPort(std::string_view config, const std::function<void(json::Span)>& visit);

}  // namespace varnel
