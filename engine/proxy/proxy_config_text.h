#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

namespace varnel {

// Used when the configuration names no inbound port.
constexpr std::uint16_t kDefaultSocksPort = 10807;

// A cheap sanity check of a configuration text (braces, brackets, strings);
// not a JSON validator. An empty text passes.
bool IsBalancedJson(std::string_view text);

// The local SOCKS port Xray will listen on: the "in_proxy" inbound, else the
// first socks inbound, else the first inbound port; kDefaultSocksPort when none
// is found or the number does not fit 32 bits. Keeps the low 16 bits.
std::uint16_t SocksPortFromConfig(std::string_view text);

// The port of an HTTP inbound programs here reach at localhost, when the configuration
// has one (the first); browsers that read "socks=" as SOCKS4 and resolve names
// themselves are pointed at it for http and https.
std::optional<std::uint16_t> LocalHttpPortFromConfig(std::string_view text);

// std::stoi without exceptions: leading white space, an optional sign, decimal
// digits, trailing characters ignored. Nothing when there are no digits or the
// value does not fit a signed 32-bit integer.
std::optional<std::int32_t> ParseLeadingInt32(std::string_view text);

}  // namespace varnel
