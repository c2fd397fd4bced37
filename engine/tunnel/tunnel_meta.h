#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace varnel {

// Per-connection settings embedded in the configuration text.
struct TunnelMeta {
  std::string panel_host;
  std::vector<std::string> bypass_subnets;
  std::vector<std::string> blocked_apps;
  std::vector<std::string> direct_domains;
  std::vector<std::int32_t> share_proxy_ports;
};

// Reads "__varnel_blocked_apps" and "varnelMeta" and cuts both members out of `config`.
TunnelMeta ParseTunnelMeta(std::string& config);

// Cuts the member whose key's opening quote is at `key_pos`, with one separating comma.
void RemoveJsonMember(std::string& text, size_t key_pos);

// 1 to 253 characters of letters, digits and * - . : _
bool IsAcceptableDirectDomain(const std::string& entry);

}  // namespace varnel
