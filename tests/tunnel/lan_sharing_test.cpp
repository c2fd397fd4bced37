/*
 * Tests the LAN proxy-sharing firewall helpers on a simulated machine. The tests expect
 * EnableLanProxySharing to run the rule delete first and then add one inbound rule for the listed
 * ports, limited to the Xray program. They expect DisableLanProxySharing to retry a failed delete
 * once, and only when told this session added the rule. SharedInboundPorts must keep only ports
 * that the configuration's inbounds declare. Case loops build a fresh SimMachine and clear the
 * shared log, so the expected commands, firewall lines and messages belong to that one call.
 */
#include "engine/tunnel/lan_sharing.h"

#include <gtest/gtest.h>

#include "tests/tunnel/route_machine.h"

namespace {

using Lines = std::vector<std::string>;

// The delete matches by rule name alone, so it also removes a rule left by an earlier session,
// such as the port 9999 rule that SetUp seeds.
constexpr char kDelete[] = "netsh advfirewall firewall delete rule name=\"Varnel Proxy Sharing\"";
constexpr char kAddHead[] = "netsh advfirewall firewall add rule name=\"Varnel Proxy Sharing\"";

// This is the path written into the program= clause; the test of unquotable paths passes its own
// paths.
constexpr char kXray[] = "C:\\Program Files\\Varnel\\xray\\xray.exe";

// The rule opens the ports to Xray alone: no other program listening there is reached.
std::string RuleRest(const std::string& ports) {
  // Starts with a space so the same text can follow kAddHead in a command line and the quoted rule
  // name in a firewall state line. For example, RuleRest("1080") ends with "localport=1080
  // profile=private,domain remoteip=LocalSubnet".
  return std::string(" dir=in action=allow program=\"") + kXray + "\" protocol=TCP localport=" + ports +
         " profile=private,domain remoteip=LocalSubnet";
}

class LanSharingTest : public varnel::test::RouteMachineTest {
 protected:
  void SetUp() override {
    // Only fixture-level tests see these rules on machine_; the looping tests build their own
    // SimMachine and seed the same two rules again.
    machine_.network.AddFirewallRule({"Varnel Proxy Sharing", RuleRest("9999")});  // a previous session's
    machine_.network.AddFirewallRule({"Other App", " dir=in action=allow protocol=TCP localport=80"});
  }
  Lines FirewallLines() {
    Lines out;
    // Keeps lines beginning "firewall " and drops the route and adapter lines that the simulator
    // also reports.
    for (const std::string& line : machine_.network.StateLines()) {
      if (line.rfind("firewall ", 0) == 0) out.push_back(line);
    }
    return out;
  }
};

TEST_F(LanSharingTest, RuleReplacesTheOldOneWithTheListedPorts) {
  // The list is not deduplicated: {1080, 1080} must appear as "1080,1080". An empty list still
  // runs the delete but adds no rule and logs nothing.
  const struct {
    std::vector<std::int32_t> ports;
    const char* list;  // nullptr: no rule
  } cases[] = {
      {{1080, 3128}, "1080,3128"},
      {{1080}, "1080"},
      {{1080, 1080}, "1080,1080"},
      {{}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list ? c.list : "(none)");
    // Each case gets its own machine so a rule added by one case cannot satisfy the next. log_ is
    // shared, so it is cleared for the same reason.
    varnel::sim::SimMachine machine;
    machine.network.AddFirewallRule({"Varnel Proxy Sharing", RuleRest("9999")});
    machine.network.AddFirewallRule({"Other App", " dir=in action=allow protocol=TCP localport=80"});
    log_.Clear();
    varnel::EnableLanProxySharing(machine.commands, c.ports, kXray);

    // Every case begins with the delete, so the stale 9999 rule is gone before any add.
    Lines commands{std::string("cmd.exe /C ") + kDelete};
    Lines rules{"firewall \"Other App\" dir=in action=allow protocol=TCP localport=80"};
    Lines log;
    if (c.list != nullptr) {
      commands.push_back(std::string("cmd.exe /C ") + kAddHead + RuleRest(c.list));
      // The stale rule is replaced, not kept beside the new one, and the "Other App" rule survives
      // in every case.
      rules.push_back("firewall \"Varnel Proxy Sharing\"" + RuleRest(c.list));
      log.push_back(std::string("proxy-share: opening firewall for ports ") + c.list);
    }
    EXPECT_EQ(machine.commands.Commands(), commands);
    Lines firewall;
    for (const std::string& line : machine.network.StateLines()) {
      if (line.rfind("firewall ", 0) == 0) firewall.push_back(line);
    }
    EXPECT_EQ(firewall, rules);
    EXPECT_EQ(log_.Messages(), log);
  }
}

TEST_F(LanSharingTest, DeleteIsRetriedOnceOnlyForARuleThisSessionAdded) {
  const struct {
    const char* name;
    bool rule_added;
    int failing_runs;  // the first n deletes fail
    int deletes;
    bool rule_left;
    bool failure_logged;
  } cases[] = {
      {"added, first delete fails", true, 1, 2, false, false},
      {"added, both fail", true, 2, 2, true, true},
      {"added, first succeeds", true, 0, 1, false, false},
      {"not added, first fails", false, 1, 1, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    varnel::sim::SimMachine machine;
    machine.network.AddFirewallRule({"Varnel Proxy Sharing", RuleRest("1080")});
    for (int n = 1; n <= c.failing_runs; ++n) {
      machine.network.AddCommandFault({"netsh advfirewall firewall delete rule", n});
    }
    log_.Clear();
    varnel::DisableLanProxySharing(machine.commands, c.rule_added);

    EXPECT_EQ(machine.commands.Commands(), Lines(c.deletes, std::string("cmd.exe /C ") + kDelete));
    EXPECT_EQ(machine.network.FirewallRules().size(), c.rule_left ? 1u : 0u);
    // Only a failure with no retry left is logged, as "CMD exit=1: " followed by the tool line
    // without the shell prefix.
    EXPECT_EQ(log_.Messages(), c.failure_logged ? Lines{std::string("CMD exit=1: ") + kDelete} : Lines{});
  }
}

TEST_F(LanSharingTest, DisableWithoutARuleLeavesOthersAlone) {
  varnel::DisableLanProxySharing(machine_.commands);
  varnel::DisableLanProxySharing(machine_.commands, true);  // nothing left: fails twice, harmlessly
  EXPECT_EQ(FirewallLines(), Lines{"firewall \"Other App\" dir=in action=allow protocol=TCP localport=80"});
  // One delete comes from the default call and two from the call that retries. Commands() strips
  // "cmd.exe /C ", so the expected entries are bare kDelete lines.
  EXPECT_EQ(Commands(), (Lines{kDelete, kDelete, kDelete}));
}

// A configuration may ask for any port: only its own Xray inbounds are opened, so
// 445 or 3389 never reach the LAN through this rule.
TEST_F(LanSharingTest, OnlyTheConfigurationsInboundPortsAreShared) {
  const std::string config =
      R"({"inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks"}, {"port": "10809", "protocol": "http"}],)"
      R"( "outbounds": [{"protocol": "freedom", "port": 445}]})";
  log_.Clear();
  // The accepted ports keep their requested order, and each rejected port produces one log line.
  EXPECT_EQ(varnel::SharedInboundPorts(config, {445, 10808, 3389, 10809}), (std::vector<std::int32_t>{10808, 10809}));
  EXPECT_EQ(log_.Messages(), (Lines{"proxy-share: port 445 is not an Xray inbound; not opened",
                                    "proxy-share: port 3389 is not an Xray inbound; not opened"}));
  EXPECT_TRUE(varnel::SharedInboundPorts(R"({"inbounds": []})", {1080}).empty());
}

TEST_F(LanSharingTest, APathThatCannotBeQuotedOpensNothing) {
  // Covers a path with a double quote, one with a percent sign, and an empty path. In each case
  // the delete still runs, so an older rule is removed, but nothing is added.
  for (const char* path : {"C:\\Apps\\x\"y\\xray.exe", "C:\\%TEMP%\\xray.exe", ""}) {
    SCOPED_TRACE(path);
    varnel::sim::SimMachine machine;
    log_.Clear();
    varnel::EnableLanProxySharing(machine.commands, {1080}, path);
    EXPECT_EQ(machine.commands.Commands(), (Lines{std::string("cmd.exe /C ") + kDelete}));
    EXPECT_EQ(log_.Messages(), (Lines{"proxy-share: Xray's path cannot be named in a firewall rule; nothing opened"}));
  }
}

}  // namespace
