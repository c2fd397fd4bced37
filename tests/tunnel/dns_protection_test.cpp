#include "engine/tunnel/dns_protection.h"

#include <gtest/gtest.h>

#include "engine/tunnel/undo_replay.h"

#include <algorithm>

#include "engine/tunnel/dns_guard.h"
#include "tests/tunnel/route_machine.h"

namespace {

using varnel::test::Adapter;
using varnel::test::kEthernetIndex;
using varnel::test::kTunnelIndex;
using varnel::test::kWifiIndex;
using Lines = std::vector<std::string>;

// PolicyApplied reads these two keys: DisableSmartNameResolution under the first and
// DisableParallelAandAAAA under the second must both be 1 while protection is in force.
constexpr char kPolicyKey[] = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr char kDnscacheKey[] = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";

// The resolver facts of one adapter: "dns=…", "dns6=…", "metric=…".
Lines ResolverFacts(varnel::sim::SimNetwork& network, const std::string& name) {
  // State lines look like adapter "<name>" <fact>; the quoted prefix keeps "Varnel" from also
  // matching "Varnel 2".
  const std::string head = "adapter \"" + name + "\" ";
  Lines out;
  for (const std::string& line : network.StateLines()) {
    if (line.compare(0, head.size(), head) != 0) continue;
    const std::string fact = line.substr(head.size());
    // The "dns" prefix takes in both the dns= and the dns6= facts.
    if (fact.rfind("dns", 0) == 0 || fact.rfind("metric=", 0) == 0) out.push_back(fact);
  }
  return out;
}

// A registry that refuses every call, the adapters' resolver keys included.
class UnreadableRegistry : public varnel::os::Registry {
 public:
  // Stands in for the machine's registry during neutralizing only, so hand-set resolvers cannot be
  // read back from their keys and restore must fall back.
  std::optional<varnel::os::RegistryValue> ReadValue(const std::string&, const std::string&) override {
    return std::nullopt;
  }
  bool KeyExists(const std::string&) override { return false; }
  bool WriteValue(const std::string&, const std::string&, const varnel::os::RegistryValue&, bool) override {
    return false;
  }
  bool DeleteValue(const std::string&, const std::string&) override { return false; }
  bool DeleteKeyIfEmpty(const std::string&) override { return false; }
  std::vector<std::string> ListSubkeys(const std::string&) override { return {}; }
};

// Ethernet: address and resolvers from DHCP.
varnel::sim::SimAdapter Ethernet() {
  // Resolvers equal the DHCP lists, so restore must hand both families back to DHCP.
  varnel::sim::SimAdapter adapter = Adapter("Ethernet", kEthernetIndex, {"192.168.1.10"});
  adapter.dhcp_dns = {"192.168.1.1", "192.168.1.254"};
  adapter.dns = adapter.dhcp_dns;
  adapter.dhcp_dns6 = {"2001:db8::1"};
  adapter.dns6 = adapter.dhcp_dns6;
  return adapter;
}

// Wi-Fi: resolvers set by hand; DHCP would hand out others; a metric set by hand.
varnel::sim::SimAdapter Wifi() {
  // The hand-set resolvers differ from what DHCP would give, so a restore that wrongly chose DHCP
  // would show up; the metric of 40 is also hand-set.
  varnel::sim::SimAdapter adapter = Adapter("Wi-Fi", kWifiIndex, {"192.168.1.20"});
  adapter.dhcp = false;
  adapter.dns = {"192.168.1.2", "192.168.1.3"};
  adapter.dns_static = true;
  adapter.dhcp_dns = {"10.9.9.9"};
  adapter.metric = 40;
  adapter.automatic_metric = false;
  return adapter;
}

class DnsProtectionTest : public varnel::test::RouteMachineTest {
 protected:
  // Each test is a process of its own: what the journal and the guard hold in memory
  // (a restore left pending, say) is not handed on.
  void SetUp() override { varnel::ForgetTunnelProcessMemory(); }
  void TearDown() override {
    // The resolver policy is process-wide: no test hands it on.
    machine_.registry.SetFailing(false);
    varnel::RestoreResolverPolicy(machine_.os);
    varnel::ForgetTunnelProcessMemory();
  }
  void AddTunnel(const std::string& name = "Varnel", bool up = true) {
    // The tunnel adapter carries a static IPv6 resolver that neutralizing must clear, and a metric
    // of 5 that it must leave alone.
    varnel::sim::SimAdapter adapter = Adapter(name, kTunnelIndex, {"10.0.85.2"});
    adapter.type = 53;
    adapter.up = up;
    adapter.metric = 5;
    adapter.dns6 = {"fd00::53"};
    adapter.dns6_static = true;
    machine_.network.AddAdapter(adapter);
  }
  // As the connect does it: the switches and the guard, then the resolvers.
  void Neutralize(const Lines& servers = {"10.0.85.53", "10.0.85.54"}) {
    varnel::ArmDnsProtection(machine_.os, "C:\\Varnel\\xray\\xray.exe");
    // saved_ collects the restore records; active_ lets a test act as if the session had already
    // been stopped.
    varnel::NeutralizeDns(machine_.os, kTunnelIndex, servers, &saved_, active_);
  }
  Lines Resolvers(const std::string& name) { return ResolverFacts(machine_.network, name); }
  // Everything but the tunnel adapter, which keeps the session's resolvers.
  Lines PhysicalLines() {
    Lines out;
    for (const std::string& line : machine_.network.StateLines()) {
      if (line.rfind("adapter \"Varnel\" ", 0) != 0) out.push_back(line);
    }
    return out;
  }
  // The log without the guard's filter lines, which are not looked at here.
  Lines Logged() {
    // Keeps only the neutralize and restore messages and the policy lines.
    Lines out;
    for (const std::string& line : log_.Messages()) {
      if (line.rfind("dns-leak: ", 0) == 0 || line.rfind("dns-guard: SMHNR ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  bool Logged(const std::string& line) {
    const Lines lines = Logged();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }
  std::optional<std::uint32_t> PolicyDword(const char* key, const char* name) {
    const std::optional<varnel::os::RegistryValue> value = machine_.registry.ReadValue(key, name);
    // Null when the value is absent or, through DwordOf, not a DWORD.
    return value ? varnel::os::DwordOf(*value) : std::nullopt;
  }
  bool PolicyApplied() {
    return PolicyDword(kPolicyKey, "DisableSmartNameResolution") == 1u &&
           PolicyDword(kDnscacheKey, "DisableParallelAandAAAA") == 1u;
  }

  std::vector<varnel::DnsRestoreRecord> saved_;
  std::atomic<bool> active_{true};
};

const Lines kNeutral = {"dns6= static", "dns=127.0.0.1 static", "metric=5000"};
// Wi-Fi had no IPv6 resolvers: nothing to delete there.
const Lines kNeutralWifi = {"dns6= dhcp", "dns=127.0.0.1 static", "metric=5000"};
// The tunnel ends with the two session resolvers, an empty static IPv6 list and its metric
// unchanged.
const Lines kTunnelResolvers = {"dns6= static", "dns=10.0.85.53,10.0.85.54 static", "metric=5 automatic"};

TEST_F(DnsProtectionTest, PhysicalAdaptersLeaveTheResolverPictureAndComeBackAsTheyWere) {
  machine_.network.AddAdapter(Ethernet());
  machine_.network.AddAdapter(Wifi());
  AddTunnel();
  const Lines before = PhysicalLines();
  const Lines registry_before = machine_.registry.StateLines();

  Neutralize();
  EXPECT_EQ(Resolvers("Ethernet"), kNeutral);
  EXPECT_EQ(Resolvers("Wi-Fi"), kNeutralWifi);
  EXPECT_EQ(Resolvers("Varnel"), kTunnelResolvers);
  EXPECT_TRUE(PolicyApplied());
  EXPECT_GE(machine_.dns_cache.flushes.load(), 1);
  // Order: the policy first, then for each physical adapter the metric raise before the DNS
  // change, and the tunnel last.
  EXPECT_EQ(Logged(), (Lines{"dns-guard: SMHNR / parallel DNS disabled for tunnel session",
                             "dns-leak: raised metric on Ethernet",
                             "dns-leak: neutralized DNS on Ethernet (2 v4 server(s) saved)",
                             "dns-leak: raised metric on Wi-Fi",
                             "dns-leak: neutralized DNS on Wi-Fi (2 v4 server(s) saved)",
                             "dns-leak: Varnel OS DNS set to 10.0.85.53 / 10.0.85.54"}));
  // One record per physical adapter; the tunnel is not recorded.
  ASSERT_EQ(saved_.size(), 2u);

  log_.Clear();
  const int flushes = machine_.dns_cache.flushes.load();
  varnel::RestoreDns(machine_.os, &saved_);
  // RestoreDns consumes the records and puts back the network and the registry exactly, flushing
  // the cache once more.
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(PhysicalLines(), before);
  EXPECT_EQ(machine_.registry.StateLines(), registry_before);
  EXPECT_GT(machine_.dns_cache.flushes.load(), flushes);
  EXPECT_EQ(Logged(), (Lines{"dns-guard: SMHNR policy restored", "dns-leak: restored DNS on Ethernet",
                             "dns-leak: restored DNS on Wi-Fi"}));
}

TEST_F(DnsProtectionTest, ResolversComeBackHandSetOrFromDhcpAsTheRegistrySays) {
  // Which settings come back depends on the registry: if readable, hand-set resolvers of both
  // families return static. If unreadable, they fall back to DHCP, except that IPv4 resolvers on
  // an adapter with a static address still come back static.
  const struct {
    const char* what;
    bool dhcp_address;
    bool v4_by_hand;
    bool v6_by_hand;
    bool registry_unreadable;
    Lines after;
  } cases[] = {
      {"DHCP address, resolvers by hand", true, true, true, false,
       {"dns6=2001:db8::7,2001:db8::8 static", "dns=192.168.1.2,192.168.1.3 static", "metric=25 automatic"}},
      {"DHCP address, resolvers by hand, registry unreadable", true, true, true, true,
       {"dns6=2001:db8::1 dhcp", "dns=10.9.9.9 dhcp", "metric=25 automatic"}},
      {"static address, IPv4 resolvers by hand, registry unreadable", false, true, false, true,
       {"dns6=2001:db8::1 dhcp", "dns=192.168.1.2,192.168.1.3 static", "metric=25 automatic"}},
      {"DHCP address and resolvers, registry unreadable", true, false, false, true,
       {"dns6=2001:db8::1 dhcp", "dns=10.9.9.9 dhcp", "metric=25 automatic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    varnel::sim::SimMachine machine;
    varnel::sim::SimAdapter adapter = Adapter("LAN", kEthernetIndex, {"192.168.1.10"});
    adapter.dhcp = c.dhcp_address;
    adapter.dhcp_dns = {"10.9.9.9"};
    adapter.dhcp_dns6 = {"2001:db8::1"};
    adapter.dns = c.v4_by_hand ? Lines{"192.168.1.2", "192.168.1.3"} : adapter.dhcp_dns;
    adapter.dns6 = c.v6_by_hand ? Lines{"2001:db8::7", "2001:db8::8"} : adapter.dhcp_dns6;
    adapter.dns_static = c.v4_by_hand;
    adapter.dns6_static = c.v6_by_hand;
    machine.network.AddAdapter(adapter);
    std::vector<varnel::DnsRestoreRecord> saved;
    UnreadableRegistry unreadable;
    // A copy whose registry is swapped only for the neutralize call; the restore below uses the
    // real one.
    varnel::os::Os system = machine.os;
    if (c.registry_unreadable) system.registry = &unreadable;
    // No adapter has the tunnel index here and the server list is empty, so only the physical
    // adapter is at stake.
    varnel::NeutralizeDns(system, kTunnelIndex, {}, &saved, active_);
    EXPECT_EQ(ResolverFacts(machine.network, "LAN"), kNeutral);
    varnel::RestoreDns(machine.os, &saved);
    EXPECT_EQ(ResolverFacts(machine.network, "LAN"), c.after);
  }
}

// Skipped adapters: one that is down, the loopback pseudo-interface, a second adapter of the
// tunnel's type 53, and two whose names contain a quote or a percent sign.
TEST_F(DnsProtectionTest, AdaptersOutsideTheResolverPictureAreLeftAlone) {
  const auto with = [](varnel::sim::SimAdapter adapter, bool up, std::uint32_t type) {
    adapter.up = up;
    adapter.type = type;
    adapter.dns = {"192.168.1.2"};
    adapter.dns_static = true;
    return adapter;
  };
  machine_.network.AddAdapter(with(Adapter("Ethernet 3", 20), false, 6));  // disconnected
  machine_.network.AddAdapter(with(Adapter("Loopback Pseudo-Interface 1", 1), true, 24));
  machine_.network.AddAdapter(with(Adapter("Varnel 2", 8), true, 53));
  machine_.network.AddAdapter(with(Adapter("Wi-Fi \"home\"", 21), true, 71));
  machine_.network.AddAdapter(with(Adapter("LAN 100%", 22), true, 6));
  AddTunnel();
  const Lines before = PhysicalLines();

  Neutralize();
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(PhysicalLines(), before);
  // Apart from the cache flush, every command names the tunnel index, so no skipped adapter was
  // touched.
  for (const std::string& command : Commands()) {
    if (command == "ipconfig /flushdns") continue;
    EXPECT_NE(command.find("name=" + std::to_string(kTunnelIndex) + " "), std::string::npos) << command;
  }
  const Lines logged = log_.Messages();
  // Two skip messages, matching the two names that cannot be quoted.
  EXPECT_EQ(std::count(logged.begin(), logged.end(),
                       "dns-leak: skipped an adapter whose name cannot be quoted in a command line"),
            2);
}

TEST_F(DnsProtectionTest, TunnelAdapterGetsUpToThreeResolversAndLosesItsIpv6Ones) {
  const struct {
    Lines configured;
    const char* dns;
    const char* logged;
  } cases[] = {
      {{}, "dns=9.9.9.9,149.112.112.112 static", "dns-leak: Varnel OS DNS set to 9.9.9.9 / 149.112.112.112"},
      {{"10.0.85.53"}, "dns=10.0.85.53 static", "dns-leak: Varnel OS DNS set to 10.0.85.53"},
      {{"1.1.1.1", "8.8.8.8", "9.9.9.9", "208.67.222.222"},
       "dns=1.1.1.1,8.8.8.8,9.9.9.9 static",
       "dns-leak: Varnel OS DNS set to 1.1.1.1 / 8.8.8.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dns);
    varnel::sim::SimMachine machine;
    varnel::sim::SimAdapter tunnel = Adapter("Varnel", kTunnelIndex, {"10.0.85.2"});
    tunnel.type = 53;
    tunnel.dns = {"192.168.1.2"};
    tunnel.dns_static = true;
    tunnel.dns6 = {"fd00::53"};
    tunnel.dns6_static = true;
    machine.network.AddAdapter(tunnel);
    varnel::test::LogCapture log;
    std::vector<varnel::DnsRestoreRecord> saved;
    varnel::NeutralizeDns(machine.os, kTunnelIndex, c.configured, &saved, active_);
    EXPECT_EQ(ResolverFacts(machine.network, "Varnel"), (Lines{"dns6= static", c.dns, "metric=25 automatic"}));
    const Lines logged = log.Messages();
    ASSERT_FALSE(logged.empty());
    EXPECT_EQ(logged.back(), c.logged);
    varnel::RestoreDns(machine.os, &saved);
  }
}

// With the tunnel adapter down, its LUID is not found and the guard is skipped with a warning, but
// neutralizing, the tunnel's resolvers and the policy still go ahead.
TEST_F(DnsProtectionTest, WithoutTheTunnelAdapterUpTheGuardIsSkippedAndTheRestStillHappens) {
  machine_.network.AddAdapter(Ethernet());
  AddTunnel("Varnel", false);
  Neutralize();
  EXPECT_EQ(Resolvers("Ethernet"), kNeutral);
  EXPECT_EQ(Resolvers("Varnel"), kTunnelResolvers);
  EXPECT_TRUE(PolicyApplied());
  EXPECT_TRUE(Logged("dns-leak: WARNING Varnel LUID missing \xE2\x80\x94 WFP DNS guard skipped"));
  EXPECT_TRUE(Logged("dns-leak: Varnel OS DNS set to 10.0.85.53 / 10.0.85.54"));
}

// If the adapter list cannot be read, nothing is saved or changed on physical adapters, yet the
// tunnel still gets its resolvers and the policy is still applied.
TEST_F(DnsProtectionTest, UnreadableAdapterListStillGivesTheTunnelItsResolvers) {
  machine_.network.AddAdapter(Ethernet());
  AddTunnel();
  const Lines before = PhysicalLines();
  machine_.network.SetAdapterListUnreadable(true);
  Neutralize();
  machine_.network.SetAdapterListUnreadable(false);
  EXPECT_TRUE(saved_.empty());
  EXPECT_EQ(PhysicalLines(), before);
  EXPECT_EQ(Resolvers("Varnel"), kTunnelResolvers);
  EXPECT_TRUE(PolicyApplied());
  EXPECT_TRUE(Logged("dns-leak: GetAdaptersAddresses size failed"));
}

TEST_F(DnsProtectionTest, StopBeforeTheStartChangesNothing) {
  machine_.network.AddAdapter(Ethernet());
  machine_.network.AddAdapter(Wifi());
  AddTunnel();
  const Lines before = machine_.network.StateLines();
  const Lines registry_before = machine_.registry.StateLines();
  // Stopped before the call: NeutralizeDns must return without touching the network, the registry,
  // the commands or the log.
  active_.store(false);
  varnel::NeutralizeDns(machine_.os, kTunnelIndex, {}, &saved_, active_);
  EXPECT_EQ(machine_.network.StateLines(), before);
  EXPECT_EQ(machine_.registry.StateLines(), registry_before);
  EXPECT_TRUE(saved_.empty());
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(log_.Messages().empty());
}

// A second pass must not overwrite the saved originals with the neutral values it finds, or
// restore would bring back 127.0.0.1.
TEST_F(DnsProtectionTest, SecondNeutralizeSavesTheOriginalsNotTheNeutralValues) {
  machine_.network.AddAdapter(Ethernet());
  machine_.network.AddAdapter(Wifi());
  AddTunnel();
  const Lines before = PhysicalLines();
  Neutralize();
  Neutralize();
  EXPECT_EQ(Resolvers("Wi-Fi"), kNeutralWifi);
  varnel::RestoreDns(machine_.os, &saved_);
  EXPECT_EQ(PhysicalLines(), before);
}

TEST_F(DnsProtectionTest, FailedRestoreCommandGetsOneMoreTry) {
  const char* const wifi_first = "netsh interface ipv4 set dns name=\"Wi-Fi\" static 192.168.1.2 primary validate=no";
  const char* const ethernet_v4 = "netsh interface ipv4 set dns name=\"Ethernet\" dhcp";
  const char* const ethernet_v6 = "netsh interface ipv6 set dns name=\"Ethernet\" dhcp";
  const Lines wifi_before = {"dns6= dhcp", "dns=192.168.1.2,192.168.1.3 static", "metric=40"};
  const Lines ethernet_before = {"dns6=2001:db8::1 dhcp", "dns=192.168.1.1,192.168.1.254 dhcp", "metric=25 automatic"};
  const struct {
    const char* adapter;
    const char* command;
    int failures;
    Lines after;
  } cases[] = {
      {"Wi-Fi", wifi_first, 1, wifi_before},
      {"Ethernet", ethernet_v4, 1, ethernet_before},
      {"Ethernet", ethernet_v6, 1, ethernet_before},
      // Failing twice is the limit: the adapter keeps the neutral resolver.
      {"Wi-Fi", wifi_first, 2, {"dns6= dhcp", "dns=127.0.0.1,192.168.1.3 static", "metric=40"}},
      {"Ethernet", ethernet_v4, 2, {"dns6=2001:db8::1 dhcp", "dns=127.0.0.1 static", "metric=25 automatic"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " failing " + std::to_string(c.failures) + "x");
    varnel::sim::SimMachine machine;
    machine.network.AddAdapter(Ethernet());
    machine.network.AddAdapter(Wifi());
    std::vector<varnel::DnsRestoreRecord> saved;
    varnel::NeutralizeDns(machine.os, kTunnelIndex, {}, &saved, active_);
    // Faults are keyed to the nth run of the exact command, so two faults fail both the first try
    // and the retry.
    for (int nth = 1; nth <= c.failures; ++nth) {
      machine.network.AddCommandFault({c.command, nth, varnel::sim::SimCommandFault::Result::kFail});
    }
    varnel::test::LogCapture log;
    varnel::RestoreDns(machine.os, &saved);
    EXPECT_EQ(ResolverFacts(machine.network, c.adapter), c.after);
    const Lines logged = log.Messages();
    // Each failed run is logged once with its exit code, so the count matches the number of
    // injected faults.
    EXPECT_EQ(std::count(logged.begin(), logged.end(), "CMD exit=1: " + std::string(c.command)), c.failures);
  }
}

TEST_F(DnsProtectionTest, BackgroundRestoreIsDoneWhenTheWaitReturns) {
  machine_.network.AddAdapter(Ethernet());
  machine_.network.AddAdapter(Wifi());
  AddTunnel();
  const Lines before = PhysicalLines();
  Neutralize();
  log_.Clear();
  // The records are moved into the background restore, and its log lines carry the "async" marker.
  varnel::StartDnsRestore(machine_.os, std::move(saved_));
  // A true result means the restore finished within the 60000 timeout, so the state can be checked
  // right away.
  ASSERT_TRUE(varnel::WaitForDnsRestores(60000));
  EXPECT_EQ(PhysicalLines(), before);
  EXPECT_EQ(Logged(), (Lines{"dns-leak: async restored DNS on Ethernet", "dns-leak: async restored DNS on Wi-Fi"}));
}

}  // namespace
