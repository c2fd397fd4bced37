#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnel::plugin {

// The text after the last "\" or "/"; the whole text when it has neither.
std::string BasenameExe(std::string_view path);

// Carries the blocked applications into the configuration as the member
// "__varnel_blocked_apps" of its first object, for the tunnel engine to read.
// `blocked_apps` is the method call's "blocked_apps" list: null when there is no
// argument map, no such key or the value is not a list; an element that is not
// a string is nullopt. Returns the configuration unchanged when nothing is added.
std::string EmbedBlockedAppsMeta(const std::string& config,
                                 const std::vector<std::optional<std::string>>* blocked_apps);

// The local SOCKS inbound port of a configuration, 1 to 65535; 10807 when none
// is found or the number is not a valid port.
std::uint16_t ExtractSocksPort(std::string_view config);

}  // namespace varnel::plugin
