/*
 * Shared helpers for the routing tests. They build route rows and adapters from dotted IPv4 text
 * and provide a fixture with a SimMachine and a LogCapture. The fixture filters the simulator's
 * command list and state lines so tests can compare just routes or commands.
 */
#pragma once
// A simulated machine with one Ethernet uplink, for the routing helpers' tests.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/sim_machine.h"
#include "tests/support/log_capture.h"

namespace varnel::test {

// Interface indexes shared across tests; expected state lines show them as "if=12" and "if=7".
constexpr std::uint32_t kEthernetIndex = 12;
constexpr std::uint32_t kWifiIndex = 14;
constexpr std::uint32_t kTunnelIndex = 7;

inline os::Ipv4 Ip(const std::string& text) {
  const std::optional<os::Ipv4> value = ParseIpv4(text);
  // A bad literal fails the current test, but 0 is still returned so the row or adapter can be
  // built.
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(0);
}

inline os::RouteRow Route(const std::string& destination, const std::string& mask, const std::string& next_hop,
                          std::uint32_t if_index, std::uint32_t metric) {
  os::RouteRow row;
  row.destination = Ip(destination);
  row.mask = Ip(mask);
  row.next_hop = Ip(next_hop);
  row.if_index = if_index;
  // The metric goes to metric1. Type and protocol are the same fixed values for every row built
  // here.
  row.metric1 = metric;
  row.type = 4;
  row.protocol = 3;
  return row;
}

inline os::RouteRow DefaultRoute(const std::string& next_hop, std::uint32_t if_index, std::uint32_t metric) {
  return Route("0.0.0.0", "0.0.0.0", next_hop, if_index, metric);
}

inline sim::SimAdapter Adapter(const std::string& name, std::uint32_t index, std::vector<std::string> addresses_24 = {}) {
  sim::SimAdapter adapter;
  adapter.name = name;
  adapter.index = index;
  // The luid is derived from the index, e.g. 7 gives 1007, so adapters with distinct indexes get
  // distinct luids.
  adapter.luid = 1000 + index;
  for (const std::string& address : addresses_24) adapter.addresses.push_back(os::Ipv4Unicast{Ip(address), 24});
  return adapter;
}

inline sim::SimAdapter WithMetric(sim::SimAdapter adapter, std::uint32_t metric) {
  adapter.metric = metric;
  // Turns the automatic metric off so the given metric is the one in effect.
  adapter.automatic_metric = false;
  return adapter;
}

class RouteMachineTest : public ::testing::Test {
 protected:
  // Ethernet 192.168.1.10/24 (metric 25) with its default route via 192.168.1.1.
  void AddUplink() {
    machine_.network.AddAdapter(Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"}));
    machine_.network.AddRouteRow(DefaultRoute("192.168.1.1", kEthernetIndex, 25));
  }
  void AddTunnelAdapter(const std::string& name = "Varnel") {
    sim::SimAdapter adapter = Adapter(name, kTunnelIndex, {"10.0.85.2"});
    adapter.metric = 5;
    machine_.network.AddAdapter(adapter);
  }
  // Command lines as the tools saw them, without the shell prefix.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (std::string line : machine_.commands.Commands()) {
      const std::string shell = "cmd.exe /C ";
      // Strips only a leading "cmd.exe /C "; lines without it pass through unchanged.
      if (line.compare(0, shell.size(), shell) == 0) line.erase(0, shell.size());
      out.push_back(line);
    }
    return out;
  }
  std::vector<std::string> RouteLines() {
    std::vector<std::string> out;
    for (const std::string& line : machine_.network.StateLines()) {
      // Keeps lines that begin with "route ", dropping adapter, firewall and other state lines.
      if (line.compare(0, 6, "route ") == 0) out.push_back(line);
    }
    return out;
  }
  bool Logged(const std::string& line) const {
    const std::vector<std::string> lines = log_.Messages();
    // Checks membership only, so the order of log lines does not matter here.
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  sim::SimMachine machine_;
  LogCapture log_;
};

}  // namespace varnel::test
