#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/os/local_ports.h"

namespace varnel {

constexpr std::uint16_t kDefaultApiPort = 10085;

// The edits of InjectXrayApi on text alone, in the order it applies them.

// Moves each inbound's "port" and each 127.0.0.1:N whose port is taken to a free
// one; the outbounds' server ports stay.
// Returns true when a number was replaced.
bool MoveBusyPorts(std::string* text, os::LocalPorts& ports);

// Adds the "stats" and "policy" members after the first brace when missing.
// Returns true when the text changed.
bool AddStatsAndPolicy(std::string* text);

// Adds the "api" member (after the "log" member, else after the first brace)
// unless the text already has one. Returns the API port when it was added.
std::optional<std::uint16_t> AddApiMember(std::string* text, os::LocalPorts& ports);

// Edits the Xray configuration file in place so Xray counts traffic and serves
// its statistics API on a free local port. On the final successful write sets
// *api_address (when given) to "127.0.0.1:<port>". False when the file is
// missing, unreadable or cannot be rewritten before the API member is added.
bool InjectXrayApi(const std::filesystem::path& file, os::LocalPorts& ports, std::string* api_address);

// Where the configuration's "api" member listens ("host:port"), if it says.
std::optional<std::string> DetectApiAddressInText(std::string_view text);
std::optional<std::string> DetectApiAddress(const std::filesystem::path& file);

struct ApiEndpoint {
  std::string host;
  std::int32_t port = kDefaultApiPort;
};

// Splits an API address at its first colon; the port falls back to
// kDefaultApiPort when missing or not a 32-bit number.
ApiEndpoint ParseApiAddress(std::string_view address);

// A host name or dotted address (letters, digits, dots and hyphens, 1 to 253 of them):
// the only shape of API host that may reach Xray's command line.
bool IsCheckedApiHost(std::string_view host);

}  // namespace varnel
