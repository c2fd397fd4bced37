#pragma once
// The current user's proxy settings for the LAN connection, as WinINet keeps them per
// connection: flags, proxy server, bypass list and auto-config address.
#include <cstdint>
#include <optional>
#include <string>

namespace varnel::os {

// PROXY_TYPE_* bits.
constexpr std::uint32_t kProxyDirect = 1;
constexpr std::uint32_t kProxyNamed = 2;
constexpr std::uint32_t kProxyAutoConfigUrl = 4;
constexpr std::uint32_t kProxyAutoDetect = 8;

struct ProxySettings {
  std::uint32_t flags = kProxyDirect;
  std::string server;  // UTF-8, as the settings hold it ("socks=localhost:10808", "proxy:8080")
  std::string bypass;
  std::string auto_config_url;
};

class SystemProxy {
 public:
  virtual ~SystemProxy() = default;
  // Absent when they cannot be read. The flags may lack kProxyAutoDetect while the
  // settings dialog shows it ticked: QueryUiFlags has what the user set.
  virtual std::optional<ProxySettings> Query() = 0;
  // The flags as the settings dialog shows them (INTERNET_PER_CONN_FLAGS_UI); absent
  // when the system does not know that option.
  virtual std::optional<std::uint32_t> QueryUiFlags() = 0;
  // Writes the flags and each text that is given, as one option list; texts not given
  // stay as stored. False when the system refuses the list.
  virtual bool Apply(std::uint32_t flags, const std::optional<std::string>& server,
                     const std::optional<std::string>& bypass, const std::optional<std::string>& auto_config_url) = 0;
  // Tells running programs the settings changed, then asks them to refresh.
  virtual void NotifyChanged() = 0;
};

}  // namespace varnel::os
