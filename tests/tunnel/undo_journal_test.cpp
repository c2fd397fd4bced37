/*
 * Checks the undo journal, the on-disk record of network and registry changes a tunnel session
 * made, in two layers. The first group round-trips an UndoRecord through FormatUndoRecord and
 * ParseUndoRecord, covering escaped names, optional fields, lines and fields a later format adds,
 * an older route layout, and a table of malformed lines that must each refuse the whole text. The
 * fixture tests then drive the journal through DNS protection, restore and ReplayUndoJournal on a
 * simulated machine whose folders live in a temporary directory. Because the journal instance is
 * process-wide, every fixture test clears it with ForgetTunnelProcessMemory before and after, and
 * several loops also clear it between cases.
 */
#include "engine/tunnel/undo_journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "engine/support/state_text.h"
#include "engine/tunnel/dns_guard.h"
#include "engine/tunnel/dns_protection.h"
#include "engine/tunnel/undo_record.h"
#include "engine/tunnel/undo_replay.h"
#include "tests/sim/temp_dir.h"
#include "tests/tunnel/route_machine.h"

namespace {

using Lines = std::vector<std::string>;
using varnel::UndoRecord;
using varnel::test::Adapter;

// Resolver policy key; a switch under it with no previous value and the flag set is expected to
// lose its whole key on replay.
constexpr char kPolicyKey[] = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
// Key whose switch is recorded with a string previous value, so replay must restore the recorded
// registry type.
constexpr char kDnscacheKey[] = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";

// Sets one of each field kind, so a round trip that drops or mangles any field changes the
// formatted text and fails SameRecord.
UndoRecord FullRecord() {
  UndoRecord record;
  record.owner_pid = 4242;
  record.owner_exe = "tunnel_service.exe";
  record.session = true;
  record.config_file = "C:\\Windows\\Temp\\strellan_vpn\\vpn_config_1.json";
  varnel::DnsRestoreRecord dns;
  // Holds a percent sign, quotes and a tab. The tab would split the line into extra fields, and
  // the percent would be read as an escape, unless the writer escapes both. The bad and cut escape
  // cases show the reader expects two hex digits after each percent.
  dns.name = "Wi-Fi 100% \"home\"\tx";
  dns.if_index = 12;
  dns.dhcp_enabled = true;
  dns.ipv4_servers = {"1.1.1.1", "1.0.0.1"};
  dns.metric_saved = true;
  dns.previous_metric = 35;
  dns.previous_automatic_metric = true;
  dns.ipv4_static = true;
  // The zone suffix puts a percent sign into a server address, so escaping must cover server lists
  // as well as names.
  dns.ipv6_servers = {"2606:4700:4700::1111", "fe80::1%12"};
  dns.ipv6_static = true;
  record.dns.push_back(dns);
  // Left at its defaults, so its ipv4_static is unset and must come back unset rather than as
  // false.
  varnel::DnsRestoreRecord unknown_static;
  unknown_static.name = "Ethernet";
  record.dns.push_back(unknown_static);
  // Previous value is the string "0"; the reader must hand back the REG_SZ type, not just the
  // text.
  record.switches.push_back({kDnscacheKey, "DisableParallelAandAAAA", varnel::os::StringValue("0"), false});
  // No previous value with the flag set is the form that replay answers by removing the key.
  record.switches.push_back({kPolicyKey, "DisableSmartNameResolution", std::nullopt, true});
  record.gateway = "192.168.1.1";
  record.host_routes = {"203.0.113.10", "8.8.8.8"};
  varnel::os::RouteRow row = varnel::test::Route("8.8.8.8", "255.255.255.255", "172.16.0.1", 7, 60);
  row.age = 77;
  // The first displaced route has route metric 10 and no persistence. The second has persistence
  // and a luid that needs more than 32 bits, so the reader must not narrow it.
  record.displaced_routes.push_back({row, 10, false});
  record.displaced_routes.push_back(
      {varnel::test::Route("10.0.0.0", "255.0.0.0", "172.16.0.1", 7, 55), 5, true, 0x1234567890ull});
  record.firewall_rule = true;
  return record;
}

// Compares through the writer's own text, so two records are equal exactly when every field the
// writer emits matches. A field the writer leaves out is never compared.
bool SameRecord(const UndoRecord& a, const UndoRecord& b) { return FormatUndoRecord(a) == FormatUndoRecord(b); }

TEST(UndoRecordText, EverythingComesBackAsWritten) {
  const UndoRecord record = FullRecord();
  UndoRecord read;
  std::string error;
  // Parses the writer's own output; on failure the parser's error is printed with the assertion.
  ASSERT_TRUE(varnel::ParseUndoRecord(FormatUndoRecord(record), &read, &error)) << error;
  EXPECT_TRUE(SameRecord(read, record)) << FormatUndoRecord(read);
  EXPECT_EQ(read.dns[0].name, record.dns[0].name);
  // An optional the writer had no value for must parse back as absent, not as a default.
  EXPECT_FALSE(read.dns[1].ipv4_static.has_value());
  EXPECT_EQ(read.switches[0].previous->type, varnel::os::kRegSz);
  EXPECT_FALSE(read.switches[1].previous.has_value());
  EXPECT_EQ(read.displaced_routes[0].row.age, 77u);
  EXPECT_EQ(read.displaced_routes[0].route_metric, 10u);
  EXPECT_FALSE(read.displaced_routes[0].persistent);
  EXPECT_TRUE(read.displaced_routes[1].persistent);
  EXPECT_EQ(read.displaced_routes[1].luid, 0x1234567890ull);
  EXPECT_FALSE(read.Empty());
  // A default-constructed record reports Empty, while the full one does not.
  EXPECT_TRUE(UndoRecord().Empty());
}

TEST(UndoRecordText, ALaterVersionsLineKindsAreSkippedAndCrLfIsRead) {
  // Appends a line kind this reader does not know, standing for one a later format adds.
  std::string text = FormatUndoRecord(FullRecord()) + "future\tsomething\n";
  std::string crlf;
  // Turns every newline into CR LF, so the reader must drop the trailing CR, or the last field of
  // each line would carry it.
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  UndoRecord read;
  std::string error;
  ASSERT_TRUE(varnel::ParseUndoRecord(crlf, &read, &error)) << error;
  EXPECT_TRUE(SameRecord(read, FullRecord()));
}

TEST(UndoRecordText, ALaterVersionsFieldsAfterTheKnownOnesAreSkipped) {
  std::string text;
  for (const std::string& line : varnel::TextLines(FormatUndoRecord(FullRecord()))) {
    // Adds two extra fields to every line that has fields and to the bare firewall line. The
    // header has no tab and is left alone, since a changed header is refused outright.
    text += line + (line.find('\t') != std::string::npos || line == "firewall" ? "\tlater\t7" : "") + "\n";
  }
  UndoRecord read;
  std::string error;
  ASSERT_TRUE(varnel::ParseUndoRecord(text, &read, &error)) << error << "\n" << text;
  EXPECT_TRUE(SameRecord(read, FullRecord())) << FormatUndoRecord(read);
}

TEST(UndoRecordText, AnOlderJournalsDisplacedRouteKeepsItsWholeMetric) {
  // Header, owner and one displaced line with only fourteen route-row fields. It lacks the route's
  // own metric and the persistence flag, which the malformed cases below place fifteenth and
  // sixteenth.
  const std::string text =
      "varnel-undo 1\nowner\t4\tx.exe\ndisplaced\t134744072\t4294967295\t0\t2886729729\t7\t4\t3\t0\t0\t60\t0\t0\t0\t0\n";
  UndoRecord read;
  std::string error;
  ASSERT_TRUE(varnel::ParseUndoRecord(text, &read, &error)) << error;
  ASSERT_EQ(read.displaced_routes.size(), 1u);
  EXPECT_EQ(read.displaced_routes[0].row.metric1, 60u);
  // With no route metric of its own, the reader must take the row's metric1, here 60, instead of
  // leaving 0.
  EXPECT_EQ(read.displaced_routes[0].route_metric, 60u);
}

// Each case breaks one thing in an otherwise valid journal. Any one bad line must make
// ParseUndoRecord return false with a non-empty error, never a partial record.
TEST(UndoRecordText, MalformedOrHostileLinesRefuseTheWholeJournal) {
  const std::string head = "varnel-undo 1\n";
  // A valid dns line ends with a tab and an empty IPv6 list. Dropping that final tab is all that
  // separates the missing-field case from the bad-flag case.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"no header", "owner\t1\tx\n"},
      {"other header", "varnel-undo 2\n"},
      {"owner id not a number", head + "owner\t-1\tx\n"},
      {"owner id too large", head + "owner\t99999999999\tx\n"},
      {"dns with a field missing", head + "dns\tWi-Fi\t12\t1\t1\t35\t1\t1\t0\t1.1.1.1\n"},
      {"dns flag not 0 or 1", head + "dns\tWi-Fi\t12\t2\t1\t35\t1\t1\t0\t1.1.1.1\t\n"},
      {"server with a command in it", head + "dns\tWi-Fi\t12\t1\t1\t35\t1\t1\t0\t1.1.1.1 & calc\t\n"},
      {"empty adapter name", head + "dns\t\t12\t1\t1\t35\t1\t1\t0\t1.1.1.1\t\n"},
      {"bad escape", head + "dns\tWi%ZZ\t12\t1\t1\t35\t1\t1\t0\t1.1.1.1\t\n"},
      {"cut escape", head + "dns\tWi%2\t12\t1\t1\t35\t1\t1\t0\t1.1.1.1\t\n"},
      {"odd hex", head + "switch\tK\tN\t0\t1\tabc\n"},
      {"absent value with data", head + "switch\tK\tN\t0\t-\t00\n"},
      {"host route not an address", head + "host\t8.8.8.8 MASK 0.0.0.0\n"},
      {"gateway not an address", head + "gateway\tlocalhost\n"},
      {"route with a field missing", head + "displaced\t1\t2\t3\n"},
      {"route's own metric not a number", head + "displaced\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\tx\n"},
      {"persistence not 0 or 1", head + "displaced\t1\t2\t3\t4\t5\t6\t7\t8\t9\t10\t11\t12\t13\t14\t15\t2\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UndoRecord read;
    std::string error;
    // Both the false result and a filled error are required, so a caller can log why a journal was
    // refused.
    EXPECT_FALSE(varnel::ParseUndoRecord(c.text, &read, &error));
    EXPECT_FALSE(error.empty());
  }
}

// The journal is process-wide: each test starts from an empty one on its own machine.
class UndoJournalTest : public varnel::test::RouteMachineTest {
 protected:
  // Clears the process-wide journal first, then points ProgramData and temp into this test's own
  // directory, so no test sees another's journal or files.
  void SetUp() override {
    varnel::ForgetTunnelProcessMemory();
    machine_.paths.program_data = dir_ / "ProgramData";
    machine_.paths.temp = dir_ / "Temp";
    std::filesystem::create_directories(machine_.paths.program_data);
    std::filesystem::create_directories(machine_.paths.temp / "strellan_vpn");
  }
  void TearDown() override {
    // The registry is made writable again before the policy restore; otherwise a test that left it
    // failing would leave the policy switches set for the next test.
    machine_.registry.SetFailing(false);
    varnel::RestoreResolverPolicy(machine_.os);
    varnel::ForgetTunnelProcessMemory();
  }
  // The journal path is derived from the machine's paths, so it follows the folders SetUp chose.
  std::filesystem::path File() { return varnel::UndoJournal::FileFor(machine_.paths); }
  bool OnDisk() { return std::filesystem::exists(File()); }
  // Parses the journal file as replay would. A parse failure fails the calling test through
  // EXPECT_TRUE but still returns whatever was read.
  UndoRecord Read() {
    std::ifstream in(File(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    UndoRecord record;
    std::string error;
    EXPECT_TRUE(varnel::ParseUndoRecord(text.str(), &record, &error)) << error;
    return record;
  }
  // A journal on disk as a process with id `pid` that ran `exe` left it.
  void LeaveJournal(UndoRecord record, std::uint32_t pid, const std::string& exe) {
    // Takes the record by value, so the caller's copy keeps its own owner fields. The folder is
    // created first because nothing else may have made it yet.
    record.owner_pid = pid;
    record.owner_exe = exe;
    std::filesystem::create_directories(File().parent_path());
    std::ofstream(File(), std::ios::binary) << FormatUndoRecord(record);
  }
  // Two static servers, a different DHCP server and a fixed metric of 40. A restore that fell back
  // to DHCP or to an automatic metric would show in WifiLines.
  void AddWifi() {
    varnel::sim::SimAdapter wifi = Adapter("Wi-Fi", varnel::test::kWifiIndex, {"192.168.1.20"});
    wifi.dns = {"1.1.1.1", "1.0.0.1"};
    wifi.dns_static = true;
    wifi.dhcp_dns = {"192.168.1.1"};
    wifi.metric = 40;
    wifi.automatic_metric = false;
    machine_.network.AddAdapter(wifi);
  }
  Lines WifiLines() {
    Lines out;
    for (const std::string& line : machine_.network.StateLines()) {
      // rfind starting at 0 acts as a starts-with test on each state line.
      if (line.rfind("adapter \"Wi-Fi\" ", 0) == 0) out.push_back(line);
    }
    return out;
  }
  // Matches a whole log message, not a substring.
  bool Logged(const std::string& line) {
    const Lines lines = log_.Messages();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  varnel::sim::TempDir dir_;
  // Run flag handed to NeutralizeDns; it stays set, so no test here cuts the work short.
  std::atomic<bool> active_{true};
};

TEST_F(UndoJournalTest, ASessionsDnsChangesAreOnDiskWhileInForceAndGoneOnceRestored) {
  AddWifi();
  std::vector<varnel::DnsRestoreRecord> saved;
  // By the time NeutralizeDns returns, the journal is on disk holding the Wi-Fi entry and two
  // switches.
  varnel::ArmDnsProtection(machine_.os, "C:\\Varnel\\xray\\xray.exe");
  varnel::NeutralizeDns(machine_.os, varnel::test::kTunnelIndex, {}, &saved, active_);
  ASSERT_TRUE(OnDisk());
  const UndoRecord record = Read();
  // One entry, for Wi-Fi; the index passed in is the tunnel's.
  ASSERT_EQ(record.dns.size(), 1u);
  EXPECT_EQ(record.dns[0].ipv4_servers, (Lines{"1.1.1.1", "1.0.0.1"}));
  EXPECT_EQ(record.dns[0].ipv4_static, true);
  EXPECT_EQ(record.dns[0].previous_metric, 40u);
  EXPECT_EQ(record.switches.size(), 2u);
  // Only the system, the administrators and the service may read or change it.
  struct stat info {};
  ASSERT_EQ(stat(File().parent_path().c_str(), &info), 0);
  // Masks to the permission bits: the folder must be exactly 0700, and the file must grant nothing
  // to group or others.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(stat(File().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);

  // A complete restore leaves nothing to undo, so the journal file goes.
  varnel::RestoreDns(machine_.os, &saved);
  EXPECT_FALSE(OnDisk());
}

TEST_F(UndoJournalTest, ARestoreThatFailsKeepsTheRecordAndTheNextConnectSavesTheOriginals) {
  AddWifi();
  const Lines before = WifiLines();
  std::vector<varnel::DnsRestoreRecord> saved;
  varnel::NeutralizeDns(machine_.os, varnel::test::kTunnelIndex, {}, &saved, active_);
  const char* const first = "netsh interface ipv4 set dns name=\"Wi-Fi\" static 1.1.1.1 primary validate=no";
  // Two failures are set on the command that puts the first saved server back, so this restore
  // cannot complete.
  machine_.network.AddCommandFault({first, 1, varnel::sim::SimCommandFault::Result::kFail});
  machine_.network.AddCommandFault({first, 2, varnel::sim::SimCommandFault::Result::kFail});
  varnel::RestoreDns(machine_.os, &saved);
  ASSERT_NE(WifiLines(), before);
  ASSERT_TRUE(OnDisk());
  // The unfinished adapter stays in the journal, and the log says it is kept.
  EXPECT_EQ(Read().dns.size(), 1u);
  EXPECT_TRUE(Logged("dns-leak: restore on Wi-Fi incomplete; kept for the next start"));

  // The adapter now shows 127.0.0.1: the next session must not take that for the user's.
  varnel::NeutralizeDns(machine_.os, varnel::test::kTunnelIndex, {}, &saved, active_);
  // The second session must take Wi-Fi's originals from the kept journal, not from the adapter's
  // present servers. saved must hold one entry, not two.
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].ipv4_servers, (Lines{"1.1.1.1", "1.0.0.1"}));
  // This time the restore puts Wi-Fi back exactly and the journal goes.
  varnel::RestoreDns(machine_.os, &saved);
  EXPECT_EQ(WifiLines(), before);
  EXPECT_FALSE(OnDisk());
}

TEST_F(UndoJournalTest, AJournalIsReplayedOnlyWhenItsWriterNoLongerRuns) {
  UndoRecord record;
  record.firewall_rule = true;
  // Each case leaves a firewall-only journal with a recorded owner. Replay happens only if no
  // process has that id, or if the id now runs a different program (names compared without case).
  // A journal under id 1 with no name, this process in the simulation, is not replayed.
  const struct {
    const char* what;
    bool owner_listed;
    const char* listed_as;
    const char* recorded_as;
    std::uint32_t pid;
    bool replayed;
  } cases[] = {
      {"writer gone", false, "", "tunnel_service.exe", 4242, true},
      {"writer still runs", true, "tunnel_service.exe", "tunnel_service.exe", 4242, false},
      {"name compared without case", true, "TUNNEL_SERVICE.EXE", "tunnel_service.exe", 4242, false},
      {"its id now another program's", true, "notepad.exe", "tunnel_service.exe", 4242, true},
      {"this process's own", false, "", "", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh machine per case shares the fixture's folders, so its process table holds only the
    // owner this case adds.
    varnel::sim::SimMachine machine;
    machine.paths.program_data = machine_.paths.program_data;
    machine.paths.temp = machine_.paths.temp;
    std::uint32_t pid = c.pid;
    if (c.owner_listed) {
      varnel::sim::SimProcessState owner;
      owner.exe_name = c.listed_as;
      // The simulated process table chooses the id, which then goes into the journal.
      pid = machine.processes.AddProcess(owner);
    }
    LeaveJournal(record, pid, c.recorded_as);
    EXPECT_EQ(varnel::ReplayUndoJournal(machine.os), c.replayed);
    EXPECT_EQ(OnDisk(), !c.replayed);
    // A replay runs commands for the recorded firewall rule; a skipped journal runs none.
    EXPECT_EQ(machine.commands.Commands().empty(), !c.replayed);
    // Clears the in-process journal and the file, so the next case starts with nothing.
    varnel::ForgetTunnelProcessMemory();
    std::filesystem::remove(File());
  }
}

TEST_F(UndoJournalTest, ReplayPutsSwitchesBackWithTheirTypeAndDropsAKeyItMade) {
  UndoRecord record;
  record.switches.push_back({kDnscacheKey, "DisableParallelAandAAAA", varnel::os::StringValue("0"), false});
  record.switches.push_back({kPolicyKey, "DisableSmartNameResolution", std::nullopt, true});
  // Live values are DWORD 1, so reading back the string "0" proves the journal's type was used,
  // not the live one.
  machine_.registry.Set(kDnscacheKey, "DisableParallelAandAAAA", varnel::os::DwordValue(1));
  machine_.registry.Set(kPolicyKey, "DisableSmartNameResolution", varnel::os::DwordValue(1));
  LeaveJournal(record, 4242, "tunnel_service.exe");

  EXPECT_TRUE(varnel::ReplayUndoJournal(machine_.os));
  const std::optional<varnel::os::RegistryValue> parallel =
      machine_.registry.ReadValue(kDnscacheKey, "DisableParallelAandAAAA");
  ASSERT_TRUE(parallel.has_value());
  EXPECT_EQ(varnel::os::StringOf(*parallel), "0");
  // This switch had no previous value and its flag set, so replay removes the whole key instead of
  // writing a value.
  EXPECT_FALSE(machine_.registry.KeyExists(kPolicyKey));
  EXPECT_TRUE(Logged("dns-guard: SMHNR policy restored"));
  EXPECT_FALSE(OnDisk());
}

TEST_F(UndoJournalTest, AReplayThatCannotWriteTheRegistryKeepsTheSwitchesForTheNextStart) {
  UndoRecord record;
  record.switches.push_back({kDnscacheKey, "DisableParallelAandAAAA", varnel::os::DwordValue(0), false});
  LeaveJournal(record, 4242, "tunnel_service.exe");
  // From here every registry write fails.
  machine_.registry.SetFailing(true);
  // Replay still reports that it ran. The switch it could not put back stays on disk, and the
  // journal is rewritten under this process's id, which the ownership table shows this process
  // does not replay.
  EXPECT_TRUE(varnel::ReplayUndoJournal(machine_.os));
  ASSERT_TRUE(OnDisk());
  EXPECT_EQ(Read().switches.size(), 1u);
  EXPECT_EQ(Read().owner_pid, 1u);  // this process's now
}

TEST_F(UndoJournalTest, AJournalNamesNoOtherRegistryValueOrFile) {
  UndoRecord record;
  // A switch under a key the journal may not name; replay must leave the registry exactly as it
  // was.
  record.switches.push_back({"SYSTEM\\CurrentControlSet\\Services\\Other", "Start", varnel::os::DwordValue(4), false});
  record.session = true;
  const std::filesystem::path outside = dir_ / "precious.json";
  std::ofstream(outside) << "{}";
  // A config path outside the service's folder must survive replay even though the session flag is
  // set.
  record.config_file = outside.string();
  LeaveJournal(record, 4242, "tunnel_service.exe");
  const Lines registry_before = machine_.registry.StateLines();

  EXPECT_TRUE(varnel::ReplayUndoJournal(machine_.os));
  EXPECT_EQ(machine_.registry.StateLines(), registry_before);
  EXPECT_TRUE(std::filesystem::exists(outside));

  // The connect's own file, where the connect writes it, goes.
  varnel::ForgetTunnelProcessMemory();
  // The service keeps it in its own folder, not in the system's temporary one.
  const std::filesystem::path own =
      machine_.paths.program_data / "Varnel" / "strellan_vpn" / "vpn_config_1797335456152.json";
  // Creates the file where the session writes it, under ProgramData's Varnel\strellan_vpn folder;
  // replay does delete this one.
  std::filesystem::create_directories(own.parent_path());
  std::ofstream(own) << "{}";
  UndoRecord session;
  session.session = true;
  session.config_file = own.string();
  LeaveJournal(session, 4242, "tunnel_service.exe");
  EXPECT_TRUE(varnel::ReplayUndoJournal(machine_.os));
  EXPECT_FALSE(std::filesystem::exists(own));
  EXPECT_FALSE(OnDisk());
}

// Every user may create folders under ProgramData: a journal planted there, in a
// folder a user made first or as a file a user made, is never replayed by the system.
TEST_F(UndoJournalTest, AJournalAUserPlantedIsNeverReplayed) {
  // Route and firewall changes that would act on the machine if replayed; the check is that no
  // command runs.
  UndoRecord planted;
  planted.host_routes = {"8.8.4.4"};
  planted.gateway = "192.168.1.1";
  planted.firewall_rule = true;
  for (const bool user_folder : {true, false}) {
    SCOPED_TRACE(user_folder ? "in a state folder a user made" : "as a file a user made in the system's folder");
    // Each variant starts with no journal folder and no user-owned marks, so the first variant's
    // leftovers cannot affect the second.
    varnel::ForgetTunnelProcessMemory();
    std::filesystem::remove_all(machine_.paths.program_data / "Varnel");
    machine_.paths.user_owned.clear();
    LeaveJournal(planted, 4242, "tunnel_service.exe");
    // Marks either the folder or only the file as user-made, after the journal is written.
    machine_.paths.MadeByUser(user_folder ? File().parent_path() : File());
    log_.Clear();
    EXPECT_FALSE(varnel::ReplayUndoJournal(machine_.os));
    EXPECT_TRUE(machine_.commands.Commands().empty());
    // A user-made folder is renamed with a .untrusted-1 suffix and never opened. A user-made file
    // in the system's folder yields exactly one log message and is not replayed.
    if (user_folder) {
      EXPECT_TRUE(log_.Has("undo-journal: " + File().parent_path().string() +
                           " was not the system's; moved aside, not read"));
      EXPECT_TRUE(std::filesystem::exists(File().parent_path().string() + ".untrusted-1"));
    } else {
      ASSERT_EQ(log_.Messages().size(), 1u);
      EXPECT_EQ(log_.Messages()[0].rfind("undo-journal: " + File().string() + " is not the system's; not replayed", 0), 0u)
          << log_.Messages()[0];
    }
    EXPECT_FALSE(OnDisk());
    // The system's own folder stands in its place for the next session's journal.
    EXPECT_TRUE(machine_.paths.MachineOwned(File().parent_path()));
  }
}

TEST_F(UndoJournalTest, AnUnreadableJournalIsKeptAsideAndTheNextSessionCannotOverwriteIt) {
  std::filesystem::create_directories(File().parent_path());
  // The host field is not an address, so the second line fails to parse.
  const std::string unreadable = "varnel-undo 1\nhost\t8.8.8.8; format c:\n";
  std::ofstream(File()) << unreadable;
  EXPECT_FALSE(varnel::ReplayUndoJournal(machine_.os));
  EXPECT_TRUE(machine_.commands.Commands().empty());
  std::vector<std::filesystem::path> aside;
  for (const auto& entry : std::filesystem::directory_iterator(File().parent_path())) {
    const std::string name = entry.path().filename().string();
    // Collects files renamed with the unreadable prefix; exactly one must exist.
    if (name.rfind("network-undo.unreadable-", 0) == 0) aside.push_back(entry.path());
  }
  ASSERT_EQ(aside.size(), 1u);
  // Only the name's length is checked, so its timestamp part may hold any value of the same width.
  EXPECT_EQ(aside[0].filename().string().size(), std::string("network-undo.unreadable-20261215T181500Z.txt").size());
  EXPECT_TRUE(Logged("undo-journal: " + File().string() + " unreadable (line 2 (host) is malformed); kept as " +
                     aside[0].string()));

  // The next session journals as usual; what was unreadable is still there as it was.
  varnel::UndoJournal::Instance().RecordFirewallRule(machine_.os, true);
  EXPECT_TRUE(OnDisk());
  std::ifstream in(aside[0], std::ios::binary);
  std::ostringstream kept;
  kept << in.rdbuf();
  EXPECT_EQ(kept.str(), unreadable);
}

}  // namespace
