/*
 * Implements the offline commands, which run the engine's configuration readers on a configuration
 * held in memory and print the results. For the length of each call, every runner points std::cerr
 * at the caller's error stream. The runners that call tunnel parsing also point the tunnel log
 * there, so those calls write nothing to the machine's shared log. The proxy runner needs a real
 * file, because the API injection works on a path, so it writes a temporary copy, edits it and
 * prints it back.
 */
#include "tools/varnelctl/offline_commands.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <system_error>

#include "engine/proxy/api_injection.h"
#include "engine/proxy/proxy_config_text.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/server_address.h"
#include "engine/tunnel/tunnel_config.h"
#include "engine/tunnel/tunnel_meta.h"
#include "plugin/core/blocked_apps_meta.h"
#include "tools/varnelctl/json_text.h"

namespace fs = std::filesystem;

namespace varnel::ctl {
namespace {

// Engine code reports on standard error and in the shared log; an offline run must
// leave the machine's log alone, so its lines go to standard error too.
void LogToStandardError(const std::string& message) { std::cerr << "log: " << message << std::endl; }

// Engine lines go to std::cerr; route them to the caller's stream for the call.
class ScopedStandardError {
 public:
  // Swaps the buffer behind std::cerr and keeps the old one to put back when the scope ends. When
  // err is std::cerr itself, the swap changes nothing.
  explicit ScopedStandardError(std::ostream& err) : saved_(std::cerr.rdbuf(err.rdbuf())) {}
  ~ScopedStandardError() { std::cerr.rdbuf(saved_); }

 private:
  std::streambuf* saved_;
};

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A private copy under the temporary folder, removed when done.
class TempCopy {
 public:
  explicit TempCopy(const std::string& text) {
    // The steady-clock count makes the name differ between runs. The copy is opened with
    // truncation, so a leftover file of the same name is overwritten.
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    path_ = fs::temp_directory_path() / ("varnelctl_proxy_" + std::to_string(stamp) + ".json");
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    ok_ = static_cast<bool>(out);
  }
  ~TempCopy() {
    std::error_code ec;
    // Removal errors go into the error_code, so the destructor never throws.
    fs::remove(path_, ec);
  }
  bool ok() const { return ok_; }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  bool ok_ = false;
};

}  // namespace

int TunnelConfigCommand(const std::string& config, std::ostream& out, std::ostream& err) {
  ScopedStandardError redirect_err(err);
  ScopedTunnelLogRedirect redirect_log(&LogToStandardError);
  // Parsing gets a modifiable copy, so the caller's bytes stay as given.
  std::string text = config;
  const TunnelMeta meta = ParseTunnelMeta(text);
  const TunnelRewriteOutput rewritten =
      RewriteTunnelConfig(TunnelRewriteInput{meta.panel_host, meta.direct_domains, meta.blocked_apps}, text);
  out << rewritten.config;
  return 0;
}

int ProxyConfigCommand(const std::string& config, os::LocalPorts& ports, std::ostream& out, std::ostream& err) {
  ScopedStandardError redirect_err(err);
  // Looking up the temporary folder and working with the copy's file can throw; this try turns any
  // such exception into exit 1 with its message.
  try {
    TempCopy copy(config);
    if (!copy.ok()) {
      err << "varnelctl: cannot write a temporary copy of the configuration" << std::endl;
      return 1;
    }
    std::string api_address;
    if (!InjectXrayApi(copy.path(), ports, &api_address)) {
      err << "varnelctl: the configuration copy could not be edited" << std::endl;
      return 1;
    }
    out << ReadAll(copy.path());
    // Flushed so that the whole configuration is on out before the detected-address note is
    // written to err.
    out.flush();
    if (const std::optional<std::string> detected = DetectApiAddress(copy.path())) {
      err << "Detected Xray API address: " << *detected << std::endl;
    }
    return 0;
  } catch (const std::exception& e) {
    err << "varnelctl: " << e.what() << std::endl;
    return 1;
  }
}

int InspectCommand(const std::string& config, std::ostream& out, std::ostream& err) {
  ScopedStandardError redirect_err(err);
  ScopedTunnelLogRedirect redirect_log(&LogToStandardError);
  // The meta parser and the next three readers work on cut; the last three readers get config
  // exactly as it was passed in.
  std::string cut = config;
  const TunnelMeta meta = ParseTunnelMeta(cut);

  JsonObjectWriter json(out);
  json.String("panelHost", meta.panel_host);
  json.Strings("bypassSubnets", meta.bypass_subnets);
  json.Strings("blockedApps", meta.blocked_apps);
  json.Strings("directDomains", meta.direct_domains);
  // The ports are widened to long long because Numbers accepts only that type.
  std::vector<long long> ports(meta.share_proxy_ports.begin(), meta.share_proxy_ports.end());
  json.Numbers("shareProxyPorts", ports);
  json.String("serverAddress", ExtractServerAddress(cut));
  json.Strings("dnsServers", ExtractConfiguredDnsServers(cut));
  json.Number("tunnelSocksPort", DetectTunnelSocksPort(cut));
  json.Number("proxySocksPort", SocksPortFromConfig(config));
  json.Number("pluginSocksPort", plugin::ExtractSocksPort(config));
  json.Bool("balanced", IsBalancedJson(config));
  json.Close();
  return 0;
}

}  // namespace varnel::ctl
