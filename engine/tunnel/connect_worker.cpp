// The connect sequence: from the configuration to a machine whose IPv4 traffic
// goes through the tunnel, then the watch over both children until the session ends.
#include <algorithm>
#include <iostream>

#include "engine/support/asset_search.h"
#include "engine/support/command_exec.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/tunnel_adapter_name.h"
#include "engine/tunnel/child_launch.h"
#include "engine/tunnel/dns_protection.h"
#include "engine/tunnel/ipv4_text.h"
#include "engine/tunnel/lan_sharing.h"
#include "engine/tunnel/netsh_commands.h"
#include "engine/tunnel/panel_host.h"
#include "engine/tunnel/route_probes.h"
#include "engine/tunnel/server_address.h"
#include "engine/tunnel/tunnel_config.h"
#include "engine/tunnel/vpn_service.h"
#include "engine/tunnel/undo_journal.h"
#include "engine/tunnel/wintun_holder.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

// Time limits for the address, metric and route commands, for enabling the adapter and for the
// adapter to appear; the two poll intervals set how often the adapter wait and the child monitor
// wake.
constexpr std::uint32_t kNetshTimeoutMs = 15000;
constexpr std::uint32_t kEnableAdapterTimeoutMs = 10000;
constexpr std::uint32_t kAdapterWaitMs = 20000;
constexpr std::uint32_t kAdapterPollMs = 200;
constexpr std::uint32_t kMonitorPollMs = 50;

// The server's /32 routes through the gateway, as the table shows them.
bool HostRoutesPresent(const os::Os& system, const std::vector<std::string>& addresses, const std::string& gateway) {
  // Every address needs a row with its exact destination, mask 0xffffffff and the gateway as next
  // hop. A missing route table, a failed read, or an unparsable gateway or address all give false.
  // An empty list would pass, but the caller only accepts a non-empty one.
  if (system.routes == nullptr) return false;
  const os::Ipv4Routes table = system.routes->ReadIpv4Routes();
  if (table.outcome != os::RouteRead::kOk) return false;
  const std::optional<os::Ipv4> via = ParseIpv4(gateway);
  for (const std::string& text : addresses) {
    const std::optional<os::Ipv4> address = ParseIpv4(text);
    bool found = false;
    for (const os::RouteRow& row : table.rows) {
      found = found || (address && via && row.destination == *address && row.mask == 0xffffffffu &&
                        row.next_hop == *via);
    }
    if (!found) {
      TunnelLog("ERROR: no bypass route to server address " + text + " in the routing table");
      return false;
    }
  }
  return true;
}

}  // namespace

void VpnService::ConnectWorker() {
  // The steps run in order, and the && chain stops at the first that returns false.
  // MonitorChildren runs only when all six succeed, and returns only when the session ends.
  try {
    TunnelRewriteInput input;
    input.panel_host = panel_host_;
    input.direct_domains = direct_domains_;
    input.blocked_apps = blocked_apps_;
    TunnelRewriteOutput rewritten = RewriteTunnelConfig(input, config_text_);
    // Kept for NeutralizeDns in FinishConnect.
    configured_dns_servers_ = std::move(rewritten.configured_dns_servers);
    std::uint32_t tunnel_index = 0;
    if (LaunchChildren(rewritten.config) && BringUpAdapter(&tunnel_index) && RouteServerPastTunnel() &&
        RouteBypassesPastTunnel() && InstallDefaultRoute(tunnel_index) && FinishConnect(tunnel_index)) {
      MonitorChildren();
    }
  } catch (...) {
    // Whatever failed, the machine must not stay half on the tunnel.
    active_.store(false);
    try {
      // A failure inside AbortConnect is swallowed: the worker still has to clear its flags and
      // run the exit callback below.
      AbortConnect();
    } catch (...) {
    }
  }
  // Ended by itself (a failed step, a child's death): nothing will stop it, so the
  // credentials go now and the journal no longer claims a running session.
  if (!stopping_.load()) {
    try {
      DeleteConfigFile();
      UndoJournal::Instance().RecordSession(os_, false, fs::path());
    } catch (...) {
    }
  }
  // Cleared before the callback runs, so the callback sees the worker as finished; a throwing
  // callback cannot keep the thread from ending.
  worker_running_.store(false);
  if (exit_callback_) {
    try {
      exit_callback_();
    } catch (...) {
    }
  }
}

bool VpnService::RunCommand(const std::string& command, std::uint32_t timeout_ms, bool log_failure) {
  // An empty command or a missing command runner returns false without running anything. Callers
  // here mostly ignore the result and verify the effect in the tables afterwards.
  if (command.empty() || os_.commands == nullptr) return false;
  return RunHiddenCommand(*os_.commands, command, timeout_ms, log_failure);
}

void VpnService::FailConnect() {
  AbortConnect();
  active_.store(false);
}

// Writes, validates and starts Xray, then tun2socks towards its SOCKS inbound.
bool VpnService::LaunchChildren(const std::string& tunnel_config) {
  fs::path written;
  // On file before the credentials are: a kill from here on would leave them on disk,
  // and children running.
  const auto journal = [this](const fs::path& file) { UndoJournal::Instance().RecordSession(os_, true, file); };
  if (!WriteTunnelConfigFile(os_, tunnel_config, &written, journal)) {
    std::cerr << "Failed to write Xray config for VPN" << std::endl;
    // Any entry the callback made is replaced by one recording no running session.
    UndoJournal::Instance().RecordSession(os_, false, fs::path());
    active_.store(false);
    return false;
  }
  config_file_path_ = written;
  const std::string config_file = PathUtf8(config_file_path_);
  // Validation watches active_, so a stop ends the test launch. With no process launcher, nothing
  // is validated and the connect fails.
  if (os_.processes == nullptr || !ValidateXrayConfig(*os_.processes, os_.Time(), xray_path_, config_file, active_)) {
    std::cerr << "Injected Xray config failed validation" << std::endl;
    TunnelLog("Injected Xray config failed validation");
    active_.store(false);
    return false;
  }
  if (!StartXray(*os_.processes, xray_path_, config_file, xray_)) {
    std::cerr << "Failed to start Xray for VPN" << std::endl;
    active_.store(false);
    return false;
  }
  std::cerr << "VPN Service: Xray started successfully" << std::endl;
  // Waits 1000 ms after Xray starts before tun2socks is launched; a stop during the wait aborts.
  if (!SleepWhileActive(1000)) {
    AbortConnect();
    return false;
  }
  // The port comes from the configuration text as given, not the rewritten one.
  const std::uint16_t port = DetectTunnelSocksPort(config_text_);
  socks_port_.store(port);
  // tun2socks creates an adapter of its own: told from every adapter already there.
  adapters_before_.clear();
  if (os_.adapters != nullptr) {
    const os::AdapterListing listing = os_.adapters->QueryAdapters(os::AdapterQuery::kAllInterfaces);
    // Only luids are kept: PinNewTunnelAdapter later treats any adapter whose luid is not in this
    // list as new.
    for (const os::AdapterInfo& adapter : listing.adapters) adapters_before_.push_back(adapter.luid);
  }
  PinTunnelAdapter(0);
  if (!StartTun2Socks(*os_.processes, tun2socks_path_, port, tun2socks_)) {
    std::cerr << "Failed to start Tun2Socks" << std::endl;
    FailConnect();
    return false;
  }
  if (!active_.load()) {
    AbortConnect();  // a stop arrived during the launch: tun2socks must not outlive it
    return false;
  }
  return true;
}

// Waits for the adapter, enables it and gives it 10.0.85.2/24.
bool VpnService::BringUpAdapter(std::uint32_t* tunnel_index) {
  std::cerr << "VPN Service: Waiting for Varnel adapter..." << std::endl;
  // Fails early if either child exits or the session stops.
  if (!WaitForAdapter(kAdapterWaitMs)) {
    std::cerr << "VPN Service: Varnel adapter did not appear in time" << std::endl;
    TunnelLog("Varnel adapter did not appear within 20s");
    FailConnect();
    return false;
  }
  EnableAdapter();
  // A stop is checked before the 400 ms pause and again by the pause itself.
  if (!active_.load() || !SleepWhileActive(400)) {
    AbortConnect();
    return false;
  }
  std::cerr << "VPN Service: Configuring TUN interface..." << std::endl;
  if (!active_.load()) {
    AbortConnect();
    return false;
  }
  // From here the adapter goes by its index: a rename cannot redirect a command.
  const std::uint32_t index = os_.adapters ? FindTunnelAdapterIndex(*os_.adapters) : 0;
  // An index of 0 means no adapter was found; it is logged with the same message as the wait
  // timeout.
  if (index == 0) {
    TunnelLog("Varnel adapter did not appear within 20s");
    FailConnect();
    return false;
  }
  *tunnel_index = index;

  const std::string set_address = SetTunnelAddressCommand(index);
  std::cerr << "VPN Service: Executing: " << set_address << std::endl;
  // The command's result is not trusted. The address is verified from the adapter listing below,
  // and the command is repeated once if the address is missing.
  RunCommand(set_address, kNetshTimeoutMs, true);
  if (!SleepWhileActive(300)) {
    AbortConnect();
    return false;
  }
  if (os_.adapters == nullptr || !TunnelAdapterHasAddress(*os_.adapters)) {
    TunnelLog("ERROR: Varnel adapter missing 10.0.85.2 after set address");
    RunCommand(set_address, kNetshTimeoutMs, true);
    if (!SleepWhileActive(400)) {
      AbortConnect();
      return false;
    }
    // Still missing after the second try: diagnostics are logged and the connect fails.
    if (os_.adapters == nullptr || !TunnelAdapterHasAddress(*os_.adapters)) {
      LogConnectDiagnostics(os_, bypass_.physical_gateway, bypass_.server_address);
      FailConnect();
      return false;
    }
  }
  return true;
}

// Keeps the VPN server, and the public resolvers, on the physical gateway.
bool VpnService::RouteServerPastTunnel() {
  // An empty server name does not return here; it falls through to the failure at the end.
  const std::string server = ExtractServerAddress(config_text_);
  std::vector<std::string> addresses;
  std::string gateway;
  if (server.empty()) {
    TunnelLog("WARNING: could not extract server address from config");
    std::cerr << "VPN Service: WARNING - Could not extract server address from config" << std::endl;
  } else {
    std::cerr << "VPN Service: Extracting server address: " << server << std::endl;
    // Each resolved address is screened separately. An unsafe one is logged and dropped, and the
    // rest are kept in resolver order.
    for (const std::string& address : ResolveHostAddresses(os_.resolver, server)) {
      const std::string unsafe = UnsafeHostRouteReason(address);
      if (unsafe.empty()) {
        addresses.push_back(address);
      } else {
        TunnelLog("ERROR: refusing VPN server address " + address + " (" + unsafe + ")");
      }
    }
    if (addresses.empty()) {
      TunnelLog("ERROR: could not resolve VPN server address: " + server);
      std::cerr << "VPN Service: ERROR - Could not resolve server address" << std::endl;
    }
  }
  // The first safe address becomes bypass_.server_address and the others go to
  // bypass_.bypass_routes, so neither list repeats the other.
  const std::string resolved = addresses.empty() ? std::string() : addresses.front();
  if (!resolved.empty()) {
    std::cerr << "VPN Service: Resolved server to IP: " << resolved << std::endl;
    // The gateway is looked up only once an address is known. With no gateway, no routes are added
    // and the check below fails.
    gateway = FindPhysicalGateway(os_);
    if (gateway.empty()) {
      TunnelLog("ERROR: could not detect physical gateway (bypass routes skipped)");
      std::cerr << "VPN Service: ERROR - Could not find default gateway for bypass route" << std::endl;
    } else {
      bypass_.physical_gateway = gateway;
      TunnelLog("Physical gateway: " + gateway);
      std::cerr << "VPN Service: Default gateway: " << gateway << std::endl;
      // Each host route follows the same order: remember and delete rows already routing that
      // address, journal the route, then add it with metric 1. The journal entry comes before the
      // add, so an interrupted connect still leaves a record to undo.
      DeleteRouteRemembering(os_, bypass_, resolved);
      bypass_.server_address = resolved;
      const std::string add = "route ADD " + resolved + " MASK 255.255.255.255 " + gateway + " METRIC 1";
      std::cerr << "VPN Service: Adding bypass route: " << add << std::endl;
      UndoJournal& journal = UndoJournal::Instance();
      journal.RecordHostRoute(os_, resolved, gateway);
      RunCommand(add, kRouteCommandTimeoutMs, true);
      // Xray may dial any address of the name: each one must bypass the tunnel.
      for (size_t i = 1; i < addresses.size(); ++i) {
        DeleteRouteRemembering(os_, bypass_, addresses[i]);
        TunnelLog("bypass: " + server + " -> " + addresses[i]);
        journal.RecordHostRoute(os_, addresses[i], gateway);
        RunCommand("route ADD " + addresses[i] + " MASK 255.255.255.255 " + gateway + " METRIC 1",
                   kRouteCommandTimeoutMs, true);
        bypass_.bypass_routes.push_back(addresses[i]);
      }
      DeleteRouteRemembering(os_, bypass_, "8.8.8.8");
      DeleteRouteRemembering(os_, bypass_, "1.1.1.1");
      // The flag is set before the two resolver routes are added, so the session records them as
      // added even if a command fails.
      bypass_.resolver_routes_added = true;
      journal.RecordHostRoute(os_, "8.8.8.8", gateway);
      journal.RecordHostRoute(os_, "1.1.1.1", gateway);
      std::cerr << "VPN Service: Adding DNS bypass routes..." << std::endl;
      RunCommand("route ADD 8.8.8.8 MASK 255.255.255.255 " + gateway + " METRIC 1", kRouteCommandTimeoutMs, true);
      RunCommand("route ADD 1.1.1.1 MASK 255.255.255.255 " + gateway + " METRIC 1", kRouteCommandTimeoutMs, true);
    }
  }
  // Success needs a server name, a safe resolved address, a gateway, and every safe address
  // verified in the route table. Example: a name resolving to three addresses with one route
  // missing fails on that one address.
  if (!server.empty() && !resolved.empty() && !bypass_.physical_gateway.empty() &&
      HostRoutesPresent(os_, addresses, gateway)) {
    return true;
  }
  TunnelLog("ERROR: server bypass incomplete — aborting connect");
  LogConnectDiagnostics(os_, bypass_.physical_gateway, resolved);
  FailConnect();
  return false;
}

// The panel host, direct domains and LAN ranges, then the LAN's access to shared ports.
bool VpnService::RouteBypassesPastTunnel() {
  // When no panel host is configured, the built-in one is routed instead.
  AddHostBypassRoutes(os_, bypass_, panel_host_.empty() ? std::string(kBuiltInPanelHost) : panel_host_);
  for (const std::string& domain : direct_domains_) {
    if (!active_.load()) break;  // each entry may wait on a lookup and two commands
    AddHostBypassRoutes(os_, bypass_, domain);
  }
  // Skipped once a stop arrives, like any remaining direct domains.
  if (active_.load()) AddLanBypassRoutes(os_, bypass_, bypass_subnets_);
  if (active_.load() && os_.commands != nullptr) {
    const std::vector<std::int32_t> shared = SharedInboundPorts(config_text_, share_proxy_ports_);
    // The firewall rule is journaled before sharing is enabled, and only when there are ports to
    // share; sharing_rule_added_ follows the same condition.
    if (!shared.empty()) UndoJournal::Instance().RecordFirewallRule(os_, true);
    EnableLanProxySharing(*os_.commands, shared, xray_path_);
    sharing_rule_added_ = !shared.empty();
  }
  // A stop during any bypass step aborts here instead of going on to the default route.
  if (!active_.load()) {
    AbortConnect();
    return false;
  }
  return true;
}

// Makes the adapter the winning IPv4 default route through 10.0.85.1, verified.
bool VpnService::InstallDefaultRoute(std::uint32_t tunnel_index) {
  const std::string metric = SetTunnelMetricCommand(tunnel_index);
  const std::string route = AddTunnelDefaultRouteCommand(tunnel_index);
  // Sets the metric first, then the default route. After 400 ms either check may confirm the
  // result: the tunnel's default route winning, or the best route running through the tunnel.
  RunCommand(metric, kNetshTimeoutMs, true);
  std::cerr << "VPN Service: Adding default route: " << route << std::endl;
  RunCommand(route, kNetshTimeoutMs, true);
  if (!SleepWhileActive(400)) {
    AbortConnect();
    return false;
  }
  if (!IsTunnelDefaultRouteWinning(os_) && !IsBestRouteViaTunnel(os_)) {
    TunnelLog("WARNING: default route missing/losing after first netsh add — retrying");
    // Retries both commands once with a 500 ms settle; a second miss fails the connect.
    RunCommand(metric, kNetshTimeoutMs, true);
    RunCommand(route, kNetshTimeoutMs, true);
    if (!SleepWhileActive(500)) {
      AbortConnect();
      return false;
    }
    if (!IsTunnelDefaultRouteWinning(os_) && !IsBestRouteViaTunnel(os_)) {
      TunnelLog("ERROR: IPv4 default via Varnel not winning — aborting connect");
      LogConnectDiagnostics(os_, bypass_.physical_gateway, bypass_.server_address);
      FailConnect();
      return false;
    }
  }
  return true;
}

// Connected: DNS protection and the statistics thread. The resolver switches and the
// guard go in first, in milliseconds: once the session reads connected, nothing of
// DNS or IPv6 leaves outside the tunnel.
bool VpnService::FinishConnect(std::uint32_t tunnel_index) {
  // Protection is armed before connected_ is set. Its result only changes the wording of the IPv6
  // warning, not whether the connect proceeds.
  const bool guarded = ArmDnsProtection(os_, xray_path_);
  if (os_.routes != nullptr && HasIpv6DefaultRoute(*os_.routes)) {
    TunnelLog(guarded ? "WARNING: IPv6 default route present; IPv6 outside the tunnel is blocked for the session"
                      : "WARNING: IPv6 default route present (possible leak if sites prefer IPv6)");
  }
  connected_.store(true);
  TunnelLog("Varnel tunnel ready (default route verified)");
  LogConnectDiagnostics(os_, bypass_.physical_gateway, bypass_.server_address);
  // The profile rename runs here and again after the DNS change.
  WintunHolder::Instance().RenameNetworkProfile(os_);
  // A stop during the 500 ms pause aborts even though connected_ is already true.
  if (!SleepWhileActive(500) || !active_.load()) {
    AbortConnect();
    return false;
  }
  // NeutralizeDns receives the configured servers, saved_dns_ to fill and active_.
  NeutralizeDns(os_, tunnel_index, configured_dns_servers_, &saved_dns_, active_);
  WintunHolder::Instance().RenameNetworkProfile(os_);
  std::cerr << "VPN Service: TUN interface configured and default route added" << std::endl;
  // The statistics thread starts last, and only on success; MonitorChildren joins it when the
  // session ends.
  stats_thread_ = std::thread(&VpnService::StatsWorker, this);
  return true;
}

// Until the session ends: a child that dies ends it.
void VpnService::MonitorChildren() {
  os::Clock& clock = os_.Time();
  // Polls both records every 50 ms. Xray is checked first, so when both have exited the message
  // names Xray.
  while (active_.load()) {
    const char* ended = nullptr;
    if (xray_.HasExited()) {
      ended = "Xray process exited unexpectedly";
    } else if (tun2socks_.HasExited()) {
      ended = "Tun2Socks process exited unexpectedly";
    }
    if (ended != nullptr) {
      // A stop kills the children on purpose: not worth a word.
      if (active_.load() && !stopping_.load()) {
        std::cerr << ended << std::endl;
        TunnelLog(ended);
      }
      active_.store(false);
      break;
    }
    clock.SleepMs(kMonitorPollMs);
  }
  // Reached by every way out of the loop: a dead child, or active_ cleared elsewhere.
  connected_.store(false);
  // AbortConnect runs here only when no stop is under way; the statistics thread is joined after
  // it.
  if (!stopping_.load()) AbortConnect();
  if (stats_thread_.joinable()) stats_thread_.join();
}

bool VpnService::WaitForAdapter(std::uint32_t limit_ms) {
  os::Clock& clock = os_.Time();
  const std::uint64_t started = clock.NowMs();
  // Works on the unsigned difference of clock milliseconds. It polls every 200 ms, checking for a
  // stop and for both children before each look for the adapter.
  while (clock.NowMs() - started < limit_ms) {
    if (!active_.load()) return false;
    if (xray_.HasExited()) {
      std::cerr << "VPN Service: Xray exited before Varnel adapter appeared" << std::endl;
      return false;
    }
    if (tun2socks_.HasExited()) {
      std::cerr << "VPN Service: Tun2Socks exited before Varnel adapter appeared" << std::endl;
      return false;
    }
    if (PinNewTunnelAdapter()) return true;
    clock.SleepMs(kAdapterPollMs);
  }
  // One last look after the time runs out; the adapter counts only if tun2socks is still alive.
  return PinNewTunnelAdapter() && tun2socks_.IsAlive();
}

bool VpnService::PinNewTunnelAdapter() {
  if (os_.adapters == nullptr) return false;
  const os::AdapterListing listing = os_.adapters->QueryAdapters(os::AdapterQuery::kAllInterfaces);
  // Example: an adapter with luid 7 that existed before tun2socks started is ignored here, even if
  // FindTunnelAdapter would match it. Only adapters that appeared since then qualify.
  std::vector<os::AdapterInfo> fresh;
  for (const os::AdapterInfo& adapter : listing.adapters) {
    if (std::find(adapters_before_.begin(), adapters_before_.end(), adapter.luid) == adapters_before_.end()) {
      fresh.push_back(adapter);
    }
  }
  const os::AdapterInfo* tunnel = FindTunnelAdapter(fresh);
  if (tunnel == nullptr) return false;
  PinTunnelAdapter(tunnel->luid);
  return true;
}

void VpnService::EnableAdapter() {
  // The enable command goes by name, found from the listing. No name means no command and no
  // error; later commands use the index.
  const std::string name = os_.adapters ? FindTunnelAdapterName(*os_.adapters) : std::string();
  if (name.empty()) return;
  RunCommand(EnableInterfaceCommand(name), kEnableAdapterTimeoutMs, true);
}

}  // namespace varnel
