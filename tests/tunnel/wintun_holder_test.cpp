/*
 * Tests the Wintun adapter handling: the IsOrphanAdapter decision table, and the process-wide
 * WintunHolder on a simulated machine. EnsureAdapter opens an adapter the engine already made
 * before creating one, keeps its single handle until Release, and logs failures.
 * PurgeOrphanAdapters removes only the devices IsOrphanAdapter picks and returns the count, while
 * RenameNetworkProfile renames tunnel profiles in the profile list and in the registry. Because
 * the holder is a singleton, tests Release what they open.
 */
#include "engine/tunnel/wintun_holder.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"
#include "tests/support/log_capture.h"

namespace {

using varnel::IsOrphanAdapter;
using varnel::os::NetDevice;

// Each row is friendly name, description and device instance id. The rows match the instance id
// prefix without case but the numbered name exactly, so a trailing space or a lower-case name is
// not a duplicate.
TEST(IsOrphanAdapter, FollowsTheRemovalRules) {
  struct Case {
    NetDevice device;
    bool orphan;
  } cases[] = {
      // Numbered duplicates go, whatever they are.
      {{"Varnel 2", "", "SWD\\Wintun\\{11111111-0000-0000-0000-000000000000}"}, true},
      {{"Varnel 2", "", "ROOT\\NET\\0001"}, true},
      // This system's own adapter and another product's stay in every case.
      {{"Varnel 2", "", "SWD\\Wintun\\{5a3c9e17-b284-4d6f-a1c3-7e29d05b8f64}"}, false},
      {{"Varnel 3", "", "ROOT\\expressvpn\\0000"}, false},
      {{"Varnel", "", "SWD\\Wintun\\{5A3C9E17-B284-4D6F-A1C3-7E29D05B8F64}"}, false},
      // Wintun adapters of earlier runs go; other programs' Wintun adapters stay.
      {{"Varnel", "", "SWD\\Wintun\\{22222222-0000-0000-0000-000000000000}"}, true},
      {{"tun2socks", "", "SWD\\WINTUN\\{33333333-0000-0000-0000-000000000000}"}, true},
      {{"Tunnel", "tun2socks adapter", "swd\\wintun\\{44444444-0000-0000-0000-000000000000}"}, true},
      {{"WireGuard Tunnel", "Wintun Userspace Tunnel", "SWD\\Wintun\\{55555555-0000-0000-0000-000000000000}"}, false},
      // Not Wintun, not a numbered duplicate: never touched.
      {{"Varnel", "", "ROOT\\NET\\0002"}, false},
      {{"Varnel ", "", "SWD\\Wintun\\{66666666-0000-0000-0000-000000000000}"}, false},
      {{"varnel 2", "", "SWD\\Wintun\\{77777777-0000-0000-0000-000000000000}"}, false},
      {{"Intel(R) Ethernet", "", "PCI\\VEN_8086&DEV_15B8\\3"}, false},
  };
  // Prints the failing row's name and instance id.
  for (const Case& c : cases) {
    EXPECT_EQ(IsOrphanAdapter(c.device), c.orphan) << c.device.friendly_name << " / " << c.device.instance_id;
  }
}

class WintunHolderTest : public ::testing::Test {
 protected:
  // A stub wintun.dll in the xray folder lets EnsureAdapter proceed; removing it later gives the
  // not-found path.
  void SetUp() override {
    machine_.paths.exe_dir = dir_.path() / "app";
    machine_.paths.cwd = dir_.path() / "cwd";
    std::filesystem::create_directories(*machine_.paths.exe_dir / "xray");
    std::filesystem::create_directories(machine_.paths.cwd);
    std::ofstream(*machine_.paths.exe_dir / "xray" / "wintun.dll") << "stub";
  }
  bool HasLine(const std::string& line) {
    for (const std::string& l : log_.Messages()) {
      if (l == line) return true;
    }
    return false;
  }

  varnel::sim::TempDir dir_;
  varnel::sim::SimMachine machine_;
  varnel::test::LogCapture log_;
};

TEST_F(WintunHolderTest, OpensTheAdapterBeforeCreatingOneAndHoldsIt) {
  machine_.network.CreateTunnelAdapter();  // made by the service's engine
  varnel::WintunHolder& holder = varnel::WintunHolder::Instance();
  ASSERT_TRUE(holder.EnsureAdapter(machine_.os));
  EXPECT_TRUE(holder.EnsureAdapter(machine_.os));  // held: nothing opened twice
  // One handle in total, though EnsureAdapter ran twice.
  EXPECT_EQ(machine_.wintun.OpenHandles(), 1);
  int named_varnel = 0;
  // Opening the existing adapter rather than creating another leaves exactly one adapter named
  // Varnel.
  for (const auto& adapter : machine_.network.Adapters()) named_varnel += adapter.name == "Varnel";
  EXPECT_EQ(named_varnel, 1);
  EXPECT_TRUE(HasLine("WintunHolder: persistent Varnel adapter ready"));
  holder.Release();
  // Release closes the held handle.
  EXPECT_EQ(machine_.wintun.OpenHandles(), 0);
}

TEST_F(WintunHolderTest, FailuresAreLoggedAndLeaveNoHandle) {
  varnel::WintunHolder& holder = varnel::WintunHolder::Instance();
  // Creation fails with error 5, which appears in the log line.
  machine_.wintun.SetCreateFails(5);
  EXPECT_FALSE(holder.EnsureAdapter(machine_.os));
  EXPECT_TRUE(HasLine("WintunHolder: could not create/open Varnel adapter: 5"));
  machine_.wintun.SetCreateFails(0);
  EXPECT_TRUE(holder.EnsureAdapter(machine_.os));  // a later call tries again
  holder.Release();

  // Without wintun.dll the call fails and logs that the file was not found.
  std::filesystem::remove(*machine_.paths.exe_dir / "xray" / "wintun.dll");
  EXPECT_FALSE(holder.EnsureAdapter(machine_.os));
  EXPECT_TRUE(HasLine("WintunHolder: wintun.dll not found"));
}

TEST_F(WintunHolderTest, PurgeRemovesOrphansOnlyAndCountsThem) {
  using Device = varnel::sim::SimDeviceSetup::Device;
  // Of three devices, only the first meets the orphan rules: the second carries an id the rules
  // keep, and the third is not Wintun.
  machine_.devices.Add(Device{{"Varnel 2", "", "SWD\\Wintun\\{11111111-0000-0000-0000-000000000000}"}, false});
  machine_.devices.Add(Device{{"Varnel 3", "", "SWD\\Wintun\\{5A3C9E17-B284-4D6F-A1C3-7E29D05B8F64}"}, true});
  machine_.devices.Add(Device{{"Ethernet", "", "PCI\\VEN_8086\\1"}, true});
  // The result counts the removed devices.
  EXPECT_EQ(varnel::WintunHolder::Instance().PurgeOrphanAdapters(machine_.os), 1);
  ASSERT_EQ(machine_.devices.Devices().size(), 2u);
  EXPECT_TRUE(HasLine("WintunHolder: removed orphan adapter SWD\\Wintun\\{11111111-0000-0000-0000-000000000000}"));
  EXPECT_TRUE(HasLine("WintunHolder: purged 1 orphan Wintun adapter(s)"));

  // When listing fails with error 13, nothing is removed, 0 is returned and the code is logged.
  machine_.devices.SetListFails(13);
  EXPECT_EQ(varnel::WintunHolder::Instance().PurgeOrphanAdapters(machine_.os), 0);
  EXPECT_TRUE(HasLine("WintunHolder: SetupDiGetClassDevs failed err=13"));
}

TEST_F(WintunHolderTest, RenamesTunnelProfilesOnly) {
  machine_.profiles.Add("Varnel 4");
  machine_.profiles.Add("Home");
  machine_.profiles.Add("Varnel Network");
  const std::string profiles = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles\\";
  // {A} holds a numbered tunnel name, {B} another name, and {C} a DWORD where a string belongs.
  machine_.registry.Set(profiles + "{A}", "ProfileName", varnel::os::StringValue("Varnel 2"));
  machine_.registry.Set(profiles + "{B}", "ProfileName", varnel::os::StringValue("Office"));
  machine_.registry.Set(profiles + "{C}", "ProfileName", varnel::os::DwordValue(7));
  varnel::WintunHolder::Instance().RenameNetworkProfile(machine_.os);
  // Varnel 4 becomes Varnel Network; Home and the profile already named Varnel Network stay.
  EXPECT_EQ(machine_.profiles.StateLines(),
            (std::vector<std::string>{"profile \"Home\"", "profile \"Varnel Network\"", "profile \"Varnel Network\""}));
  EXPECT_EQ(varnel::os::StringOf(*machine_.registry.ReadValue(profiles + "{A}", "ProfileName")), "Varnel Network");
  EXPECT_EQ(varnel::os::StringOf(*machine_.registry.ReadValue(profiles + "{B}", "ProfileName")), "Office");
  // A value of the wrong type is left untouched rather than overwritten.
  EXPECT_EQ(varnel::os::DwordOf(*machine_.registry.ReadValue(profiles + "{C}", "ProfileName")), 7u);
}

}  // namespace
