/*
 * Tests SystemProxyKeeper, which points the system proxy at a local SOCKS port (and, if given, an
 * HTTP port) and records the user's settings in a file under LocalAppData. Restore, or
 * RecoverLeftover at a later start after a crash, uses that file to put the settings back.
 * Settings changed since Set by the user or another program, including a mere switch-off, are left
 * as they are. A file owned by a live process or one that cannot be read is not acted on. Crashed
 * and concurrent instances are extra SimMachines that share this LocalAppData, and so the same
 * file; the live proxy is copied between machines by hand, as both stand for one system.
 */
#include "engine/proxy/system_proxy_keeper.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace {

using varnel::os::kProxyAutoConfigUrl;
using varnel::os::kProxyAutoDetect;
using varnel::os::kProxyDirect;
using varnel::os::kProxyNamed;
using varnel::os::ProxySettings;

// The flags Set writes: direct plus a named server.
constexpr std::uint32_t kOursFlags = kProxyDirect | kProxyNamed;

// Equality over all four fields, auto-config URL included.
bool Same(const ProxySettings& a, const ProxySettings& b) {
  return a.flags == b.flags && a.server == b.server && a.bypass == b.bypass && a.auto_config_url == b.auto_config_url;
}

// Renders settings as "flags [server] [bypass] [url]" for failure messages.
std::string Describe(const ProxySettings& s) {
  return std::to_string(s.flags) + " [" + s.server + "] [" + s.bypass + "] [" + s.auto_config_url + "]";
}

class SystemProxyKeeperTest : public ::testing::Test {
 protected:
  // Only LocalAppData is set; FileFor derives the keeper's file path from it.
  SystemProxyKeeperTest() { machine_.paths.local_app_data = dir_ / "LocalAppData"; }
  bool FileLeft() { return std::filesystem::exists(varnel::SystemProxyKeeper::FileFor(machine_.paths)); }
  // Another process of the same user sets the proxy over `user` and is killed before
  // its restore; true when it left its file behind.
  bool LeaveCrashedRun(const ProxySettings& user) {
    // Both machine_ and the crashed machine start with `user` as their live proxy.
    machine_.system_proxy.Set(user);
    varnel::sim::SimMachine crashed;
    crashed.paths.local_app_data = machine_.paths.local_app_data;
    // Id 4242 is never added to machine_'s processes, so at machine_'s next start the file's owner
    // is not alive, unlike the live owner in ALiveRunsFileOrAnUnreadableOneIsLeftAlone.
    crashed.processes.self_id = 4242;
    crashed.system_proxy.Set(user);
    varnel::SystemProxyKeeper keeper(crashed.os);
    // Restore is never called on keeper; the return value reports whether the file it wrote is
    // still there.
    if (!keeper.Set("localhost", 10808)) return false;
    // The crashed process's proxy, now the keeper's, becomes machine_'s live proxy as well.
    machine_.system_proxy.Set(crashed.system_proxy.Get());
    return FileLeft();
  }

  varnel::sim::TempDir dir_;
  varnel::sim::SimMachine machine_;
};

// Each shape of user setting: direct only, auto-detect, a named server with a bypass list, a PAC
// URL beside a leftover server, and all flags together.
const ProxySettings kUserSettings[] = {
    {kProxyDirect, "", "", ""},
    {kProxyDirect | kProxyAutoDetect, "", "", ""},
    {kProxyDirect | kProxyNamed, "corp-proxy:8080", "*.corp.example;<local>", ""},
    {kProxyDirect | kProxyAutoConfigUrl, "old:3128", "", "http://wpad.corp.example/proxy.pac"},
    {kProxyDirect | kProxyNamed | kProxyAutoConfigUrl | kProxyAutoDetect, "http=p:1;https=p:2", "<local>",
     "file://C:/pac.js"},
};

// For each case, Set replaces flags, server and bypass and writes the file. Restore returns every
// field, the PAC URL included, and removes the file.
TEST_F(SystemProxyKeeperTest, SetPointsAtXrayAndRestoreGivesTheUsersSettingsBack) {
  for (const ProxySettings& user : kUserSettings) {
    SCOPED_TRACE(Describe(user));
    machine_.system_proxy.Set(user);
    varnel::SystemProxyKeeper keeper(machine_.os);
    ASSERT_TRUE(keeper.Set("localhost", 10807));
    const ProxySettings live = machine_.system_proxy.Get();
    EXPECT_EQ(live.flags, kOursFlags);
    EXPECT_EQ(live.server, "socks=localhost:10807");
    EXPECT_EQ(live.bypass, varnel::kProxyBypassList);
    // Pins the length of kProxyBypassList at 174 characters.
    EXPECT_EQ(std::string(varnel::kProxyBypassList).size(), 174u);
    EXPECT_TRUE(FileLeft());

    EXPECT_TRUE(keeper.Restore());
    EXPECT_TRUE(Same(machine_.system_proxy.Get(), user)) << Describe(machine_.system_proxy.Get());
    EXPECT_FALSE(FileLeft());
    // A second restore has nothing left to do and changes nothing.
    EXPECT_TRUE(keeper.Restore());
    EXPECT_TRUE(Same(machine_.system_proxy.Get(), user));
  }
}

// The optional third argument is the HTTP port: HTTP and HTTPS use it, and everything else uses
// the SOCKS port, in that order in the server string.
TEST_F(SystemProxyKeeperTest, WithAnHttpPortBrowsersGetItForHttpAndHttpsAndSocksForTheRest) {
  const ProxySettings user = kUserSettings[2];
  machine_.system_proxy.Set(user);
  varnel::SystemProxyKeeper keeper(machine_.os);
  ASSERT_TRUE(keeper.Set("localhost", 10808, 10809));
  EXPECT_EQ(machine_.system_proxy.Get().server, "http=localhost:10809;https=localhost:10809;socks=localhost:10808");
  EXPECT_TRUE(keeper.Restore());
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), user)) << Describe(machine_.system_proxy.Get());
}

// SetFlagsQuery models two systems. On one, the plain flags query loses auto-detect while the
// dialog's flags keep it. The other has no dialog flags, and its plain query keeps auto-detect.
// Restore must bring auto-detect back on both.
TEST_F(SystemProxyKeeperTest, AutomaticDetectionComesBackWhateverTheFlagsQueryShows) {
  const ProxySettings user{kProxyDirect | kProxyAutoDetect, "", "", ""};
  const struct {
    const char* what;
    bool plain_drops_auto_detect;
    bool ui_flags_known;
  } systems[] = {
      {"the plain query drops it, the dialog's flags keep it", true, true},
      {"a system without the dialog's flags, whose plain query keeps it", false, false},
  };
  for (const auto& system : systems) {
    SCOPED_TRACE(system.what);
    machine_.system_proxy.SetFlagsQuery(system.plain_drops_auto_detect, system.ui_flags_known);
    machine_.system_proxy.Set(user);
    varnel::SystemProxyKeeper keeper(machine_.os);
    ASSERT_TRUE(keeper.Set("localhost", 10807));
    EXPECT_TRUE(keeper.Restore());
    EXPECT_TRUE(Same(machine_.system_proxy.Get(), user)) << Describe(machine_.system_proxy.Get());
  }
}

// Two instances share one file path. When the first restores, the file now belongs to the second
// and must stay. Recovery after the second dies must then reach the user's original settings, not
// the first instance's proxy that the second saw when it started.
TEST_F(SystemProxyKeeperTest, AStopLeavesTheFileAnotherInstanceWroteSinceForItsOwnCrash) {
  const ProxySettings user = kUserSettings[2];
  machine_.system_proxy.Set(user);
  varnel::SystemProxyKeeper first(machine_.os);
  ASSERT_TRUE(first.Set("localhost", 10807));
  // A second instance of the application, of the same user, starts its own run.
  varnel::sim::SimMachine second_process;
  second_process.paths.local_app_data = machine_.paths.local_app_data;
  second_process.processes.self_id = 4242;
  // Registers 4242 as a live varnel.exe on the second machine, the id it writes into the file as
  // owner.
  second_process.processes.AddProcess([] {
    varnel::sim::SimProcessState alive;
    alive.id = 4242;
    alive.exe_name = "varnel.exe";
    return alive;
  }());
  // The second instance sees the first instance's proxy as the live setting when it calls Set.
  second_process.system_proxy.Set(machine_.system_proxy.Get());
  varnel::SystemProxyKeeper second(second_process.os);
  ASSERT_TRUE(second.Set("localhost", 10900));
  ASSERT_TRUE(FileLeft());

  first.Restore();
  EXPECT_TRUE(FileLeft()) << "the second instance's file";
  // The second instance dies; the next start repairs from its file.
  machine_.system_proxy.Set(second_process.system_proxy.Get());
  varnel::SystemProxyKeeper next(machine_.os);
  // machine_ has no process 4242, so the file's owner reads as gone and its saved settings are
  // applied.
  next.RecoverLeftover();
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), user)) << Describe(machine_.system_proxy.Get());
  EXPECT_FALSE(FileLeft());
}

// Restore without a Set changes nothing and makes no change notification. After a Set, if the user
// changed the proxy meanwhile, Restore keeps their choice and still removes the file.
TEST_F(SystemProxyKeeperTest, RestoreWithoutASetOrAfterAnotherProgramsChangeTouchesNothing) {
  const ProxySettings manual{kOursFlags, "corp-proxy:8080", "<local>", ""};
  machine_.system_proxy.Set(manual);
  varnel::SystemProxyKeeper keeper(machine_.os);
  EXPECT_TRUE(keeper.Restore());
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), manual));
  // Zero notifications: nothing was written to the system.
  EXPECT_EQ(machine_.system_proxy.Notifications(), 0);

  ASSERT_TRUE(keeper.Set("localhost", 10808));
  const ProxySettings theirs{kProxyDirect | kProxyAutoDetect, "", "", ""};
  machine_.system_proxy.Set(theirs);  // the user changed it while we ran
  EXPECT_TRUE(keeper.Restore());
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), theirs));
  EXPECT_FALSE(FileLeft());
}

// The user switches the proxy off in the settings page: the server text stays ours and
// only the flag changes. That is the user's choice, whether we are still running or
// crashed before: neither the stop nor the next start switches it back or over.
TEST_F(SystemProxyKeeperTest, AProxyTheUserOnlySwitchedOffStaysOff) {
  const ProxySettings user{kProxyDirect | kProxyNamed, "corp-proxy:8080", "<local>", ""};
  machine_.system_proxy.Set(user);
  {
    varnel::SystemProxyKeeper keeper(machine_.os);
    ASSERT_TRUE(keeper.Set("localhost", 10808));
    // Keeps the keeper's server and bypass text and drops only the named flag, as the settings
    // page does.
    ProxySettings off = machine_.system_proxy.Get();
    off.flags = kProxyDirect;
    machine_.system_proxy.Set(off);
    EXPECT_TRUE(keeper.Restore());
    EXPECT_TRUE(Same(machine_.system_proxy.Get(), off)) << Describe(machine_.system_proxy.Get());
    EXPECT_FALSE(FileLeft());
  }
  // The same switch-off, made over a crashed run's proxy, must survive RecoverLeftover at the next
  // start.
  ASSERT_TRUE(LeaveCrashedRun(user));
  ProxySettings off = machine_.system_proxy.Get();
  off.flags = kProxyDirect;
  machine_.system_proxy.Set(off);
  varnel::SystemProxyKeeper next(machine_.os);
  next.RecoverLeftover();
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), off)) << Describe(machine_.system_proxy.Get());
  EXPECT_FALSE(FileLeft());
}

// A refused restore returns false and keeps the file, so a later Restore can still undo the Set
// once the system accepts it.
TEST_F(SystemProxyKeeperTest, ARestoreTheSystemRefusesIsTriedAgainLater) {
  const ProxySettings user{kProxyDirect | kProxyAutoDetect, "", "", ""};
  machine_.system_proxy.Set(user);
  varnel::SystemProxyKeeper keeper(machine_.os);
  ASSERT_TRUE(keeper.Set("localhost", 10808));
  machine_.system_proxy.SetFailing(true);
  EXPECT_FALSE(keeper.Restore());
  EXPECT_TRUE(FileLeft());
  machine_.system_proxy.SetFailing(false);
  EXPECT_TRUE(keeper.Restore());
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), user));
}

// A refused Set returns false, records nothing as set and writes no file, so there is nothing for
// a later restore to undo.
TEST_F(SystemProxyKeeperTest, ASetTheSystemRefusesLeavesNothingToRestore) {
  const ProxySettings user{kProxyDirect, "", "", ""};
  machine_.system_proxy.Set(user);
  machine_.system_proxy.SetFailing(true);
  varnel::SystemProxyKeeper keeper(machine_.os);
  EXPECT_FALSE(keeper.Set("localhost", 10808));
  EXPECT_FALSE(keeper.IsSet());
  EXPECT_FALSE(FileLeft());
}

// A PAC-based setting outlives a crash: RecoverLeftover at the next start returns it and removes
// the file.
TEST_F(SystemProxyKeeperTest, ACrashedRunsProxyIsUndoneAtTheNextStartFromItsFile) {
  const ProxySettings user{kProxyDirect | kProxyAutoConfigUrl, "", "", "http://wpad/proxy.pac"};
  ASSERT_TRUE(LeaveCrashedRun(user));
  varnel::SystemProxyKeeper next(machine_.os);
  next.RecoverLeftover();
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), user)) << Describe(machine_.system_proxy.Get());
  EXPECT_FALSE(FileLeft());
}

// No RecoverLeftover is called. Set itself must take the user's settings from the crashed run's
// file rather than save the crashed proxy that is live, so Restore gives `user` back.
TEST_F(SystemProxyKeeperTest, ASetAfterACrashSavesTheUsersSettingsNotTheCrashedProxy) {
  const ProxySettings user{kOursFlags, "corp-proxy:8080", "<local>", ""};
  ASSERT_TRUE(LeaveCrashedRun(user));
  varnel::SystemProxyKeeper next(machine_.os);
  ASSERT_TRUE(next.Set("localhost", 10809));
  EXPECT_TRUE(next.Restore());
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), user)) << Describe(machine_.system_proxy.Get());
}

// A file whose owner pid is alive and named varnel.exe is left in place, with the live proxy
// untouched. A file whose flags are not a number is also left without changing the proxy.
TEST_F(SystemProxyKeeperTest, ALiveRunsFileOrAnUnreadableOneIsLeftAlone) {
  const ProxySettings ours{kOursFlags, "socks=localhost:10808", varnel::kProxyBypassList, ""};
  machine_.system_proxy.Set(ours);
  const std::filesystem::path file = varnel::SystemProxyKeeper::FileFor(machine_.paths);
  std::filesystem::create_directories(file.parent_path());
  varnel::sim::SimProcessState owner;
  owner.exe_name = "varnel.exe";
  const std::uint32_t pid = machine_.processes.AddProcess(owner);
  // The file format written by hand: a header line, then tab-separated key and value lines for the
  // owner's pid and image, the server text set, and the saved flags, server, bypass and URL.
  std::ofstream(file) << "varnel-proxy 1\nowner\t" << pid
                      << "\tvarnel.exe\nours\tsocks=localhost:10808\nflags\t1\nserver\t\nbypass\t\nurl\t\n";
  varnel::SystemProxyKeeper keeper(machine_.os);
  keeper.RecoverLeftover();
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), ours));
  EXPECT_TRUE(FileLeft());

  std::ofstream(file) << "varnel-proxy 1\nflags\tnot a number\n";
  // After the unreadable file, only the live proxy is checked.
  keeper.RecoverLeftover();
  EXPECT_TRUE(Same(machine_.system_proxy.Get(), ours));
}

}  // namespace
