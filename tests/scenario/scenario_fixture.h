#pragma once
// A home machine (Wi-Fi with its gateway and hand-set IPv4 and IPv6 resolvers on a DHCP
// address, a second wired uplink with static everything, a disconnected port, a host
// route, a firewall rule and a resolver switch of its own, a foreign xray.exe) and a
// configuration that asks for every kind of bypass, as scenarios for the tunnel engine.
#include <string>

#include <nlohmann/json.hpp>

#include "tests/sim/scenario.h"

namespace varnel::sim::testing {

inline nlohmann::json HomeMachine() {
  return nlohmann::json::parse(R"({
    "adapters": [
      {"name": "Wi-Fi", "index": 12, "luid": 71000012, "type": 71, "addresses": ["192.168.1.23/24"],
       "dns": ["1.1.1.1", "1.0.0.1"], "dns_static": true, "dhcp_dns": ["192.168.1.1"],
       "dns6": ["2606:4700:4700::1111"], "dns6_static": true},
      {"name": "Ethernet 2", "index": 7, "luid": 6000007, "dhcp": false, "dns": ["172.16.0.1"],
       "dns_static": true, "metric": 50, "addresses": ["172.16.0.9/16"]},
      {"name": "Ethernet 3", "index": 9, "luid": 6000009, "up": false, "dns": ["10.9.9.9"]}
    ],
    "routes": [
      {"dest": "0.0.0.0", "mask": "0.0.0.0", "nexthop": "192.168.1.1", "if": 12, "metric": 35},
      {"dest": "0.0.0.0", "mask": "0.0.0.0", "nexthop": "172.16.0.1", "if": 7, "metric": 75},
      {"dest": "192.168.1.0", "mask": "255.255.255.0", "nexthop": "192.168.1.23", "if": 12, "metric": 291},
      {"dest": "8.8.8.8", "mask": "255.255.255.255", "nexthop": "172.16.0.1", "if": 7, "metric": 60}
    ],
    "names": {
      "vpn.example.net": ["203.0.113.10", "203.0.113.11"],
      "panel.varnel.app": ["198.51.100.4"],
      "intranet.example.org": ["10.20.30.40", "10.20.30.41"]
    },
    "firewall": [{"name": "Remote Desktop", "rest": " dir=in action=allow protocol=TCP localport=3389"}],
    "registry": {
      "HKLM\\SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DisableParallelAandAAAA":
        {"type": "REG_SZ", "data": "0"},
      "HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\{0B6F2C11-0000-4000-8000-000000000001}\\ProfileName":
        {"type": "REG_SZ", "data": "Varnel 4"}
    },
    "devices": [
      {"friendly_name": "Varnel 2", "description": "Wintun Userspace Tunnel",
       "instance_id": "SWD\\Wintun\\{11111111-2222-3333-4444-555555555555}", "present": false, "orphan": true},
      {"friendly_name": "Varnel 3", "instance_id": "SWD\\Wintun\\{5A3C9E17-B284-4D6F-A1C3-7E29D05B8F64}"},
      {"friendly_name": "tun2socks", "instance_id": "SWD\\WINTUN\\{66666666-0000-0000-0000-000000000000}",
       "orphan": true},
      {"friendly_name": "Other VPN", "instance_id": "SWD\\Wintun\\{77777777-0000-0000-0000-000000000000}"},
      {"friendly_name": "Varnel 5", "instance_id": "ROOT\\ExpressVPN\\0000"},
      {"friendly_name": "Intel(R) Wi-Fi", "instance_id": "PCI\\VEN_8086&DEV_2723\\1"}
    ],
    "profiles": ["Home Wi-Fi", "Varnel 4"],
    "processes": [{"image": "C:\\Program Files\\Other\\xray.exe", "parent": "none"}]
  })");
}

inline std::string HomeConfig(const std::string& server = "vpn.example.net") {
  return R"({
  "varnelMeta": {
    "bypassSubnets": ["192.168.1.0/24", "10.0.0.0/8"],
    "directDomains": ["full:intranet.example.org", "geosite:cn"],
    "shareProxyPorts": [10808, 10809]
  },
  "inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808}],
  "outbounds": [
    {"tag": "proxy", "protocol": "vless",
     "settings": {"vnext": [{"address": ")" +
         server + R"(", "port": 443, "users": [{"id": "u", "encryption": "none"}]}]}},
    {"tag": "direct", "protocol": "freedom"}
  ]
})";
}

inline nlohmann::json HomeScenario() {
  nlohmann::json scenario;
  scenario["machine"] = HomeMachine();
  scenario["config"] = HomeConfig();
  // 192.168.1.0/24 is the Wi-Fi's own on-link route: left as it is.
  scenario["lan_routes"] = {"10.0.0.0/8"};
  scenario["run_ms"] = 120000;  // a settled run ends early
  scenario["faults"] = nlohmann::json::array();
  return scenario;
}

inline bool Contains(const std::vector<std::string>& lines, const std::string& line) {
  for (const std::string& l : lines) {
    if (l == line) return true;
  }
  return false;
}

}  // namespace varnel::sim::testing
