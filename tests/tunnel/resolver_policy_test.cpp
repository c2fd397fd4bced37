/*
 * Tests that ApplyResolverPolicy sets two HKLM DWORDs to 1 and that RestoreResolverPolicy puts
 * each back exactly as it was: absent, a DWORD, a string or binary data. The policy key is removed
 * only if apply created it and it has gained nothing else. Saved originals survive a restore that
 * cannot write, so a later restore still works. An apply that cannot write leaves nothing to undo,
 * a second apply keeps the first originals, and a switch deleted in between counts as restored.
 * Because the saved state is process-wide, the fixture restores after every test.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "engine/tunnel/dns_guard.h"
#include "tests/sim/sim_machine.h"
#include "tests/support/log_capture.h"

namespace {

using Lines = std::vector<std::string>;
using varnel::os::RegistryValue;

constexpr char kPolicyKey[] = "SOFTWARE\\Policies\\Microsoft\\Windows NT\\DNSClient";
constexpr char kSmartName[] = "DisableSmartNameResolution";
constexpr char kDnscacheKey[] = "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters";
constexpr char kParallelName[] = "DisableParallelAandAAAA";

// The three expected log lines: one after apply, one after a successful restore, and one when a
// restore fails and keeps its saved values.
constexpr char kApplied[] = "dns-guard: SMHNR / parallel DNS disabled for tunnel session";
constexpr char kRestored[] = "dns-guard: SMHNR policy restored";
constexpr char kKept[] = "dns-guard: SMHNR policy not restored; kept for the next try";

class ResolverPolicyTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The policy is process-wide: no test hands it on.
    machine_.registry.SetFailing(false);
    varnel::RestoreResolverPolicy(machine_.os);
  }
  bool Applied() {
    const auto dword = [this](const char* key, const char* name) {
      // A missing value gives nullopt, which never equals 1u, so both switches must be present to
      // count as applied.
      const std::optional<RegistryValue> value = machine_.registry.ReadValue(key, name);
      return value ? varnel::os::DwordOf(*value) : std::nullopt;
    };
    return dword(kPolicyKey, kSmartName) == 1u && dword(kDnscacheKey, kParallelName) == 1u;
  }

  varnel::sim::SimMachine machine_;
  varnel::test::LogCapture log_;
};

// Both switches at `value`; absent leaves them (and the DNSClient key) out.
void SetBoth(varnel::sim::SimRegistry& registry, const std::optional<RegistryValue>& value) {
  if (!value) return;
  registry.Set(kPolicyKey, kSmartName, *value);
  registry.Set(kDnscacheKey, kParallelName, *value);
}

// Builds a REG_BINARY value so the starting states include a type other than DWORD and string.
RegistryValue Binary(std::vector<std::uint8_t> bytes) {
  RegistryValue value;
  value.type = varnel::os::kRegBinary;
  value.data = std::move(bytes);
  return value;
}

struct StartingValue {
  const char* what;
  std::optional<RegistryValue> value;
};

// REG_DWORD 1 already equals the applied value yet must still come back unchanged. The string and
// binary starts check that restore keeps the type as well as the data.
const StartingValue kStarts[] = {
    {"absent", std::nullopt},
    {"REG_DWORD 0", varnel::os::DwordValue(0)},
    {"REG_DWORD 1", varnel::os::DwordValue(1)},
    {"REG_SZ \"0\"", varnel::os::StringValue("0")},
    {"REG_BINARY 00 01", Binary({0x00, 0x01})},
};

TEST_F(ResolverPolicyTest, SwitchesAreOnWhileAppliedAndComeBackExactlyAsTheyWere) {
  for (const StartingValue& start : kStarts) {
    SCOPED_TRACE(start.what);
    varnel::sim::SimMachine machine;
    SetBoth(machine.registry, start.value);
    const Lines before = machine.registry.StateLines();
    log_.Clear();
    varnel::ApplyResolverPolicy(machine.os);
    const Lines applied = machine.registry.StateLines();
    // Looks for the two exact lines instead of comparing the whole state, since apply may also
    // create the DNSClient key line.
    for (const std::string& line :
         {std::string("registry HKLM\\") + kPolicyKey + "\\" + kSmartName + " = REG_DWORD 1",
          std::string("registry HKLM\\") + kDnscacheKey + "\\" + kParallelName + " = REG_DWORD 1"}) {
      EXPECT_NE(std::find(applied.begin(), applied.end(), line), applied.end()) << line;
    }
    varnel::RestoreResolverPolicy(machine.os);
    // The DNSClient key too: created for the switch, it goes with it.
    EXPECT_EQ(machine.registry.StateLines(), before);
    EXPECT_EQ(log_.Messages(), (Lines{kApplied, kRestored}));
  }
}

TEST_F(ResolverPolicyTest, PolicyKeyThatExistedOrGainedAValueStays) {
  const std::string key_line = std::string("registry HKLM\\") + kPolicyKey;

  // An empty key that already existed must stay after restore.
  machine_.registry.CreateKey(kPolicyKey);
  const Lines before = machine_.registry.StateLines();
  varnel::ApplyResolverPolicy(machine_.os);
  varnel::RestoreResolverPolicy(machine_.os);
  EXPECT_EQ(machine_.registry.StateLines(), before);

  varnel::sim::SimMachine machine;
  varnel::ApplyResolverPolicy(machine.os);
  // The key was created by apply, then gained another value. The key stays with that value, while
  // the switch and the Dnscache value, absent at the start, are deleted.
  machine.registry.Set(kPolicyKey, "EnableMulticast", varnel::os::DwordValue(0));
  varnel::RestoreResolverPolicy(machine.os);
  const Lines after = machine.registry.StateLines();
  EXPECT_NE(std::find(after.begin(), after.end(), key_line + "\\EnableMulticast = REG_DWORD 0"), after.end());
  EXPECT_EQ(std::find(after.begin(), after.end(), key_line + "\\" + kSmartName + " = REG_DWORD 1"), after.end());
  EXPECT_FALSE(machine.registry.ReadValue(kDnscacheKey, kParallelName).has_value());
}

TEST_F(ResolverPolicyTest, RestoreThatCannotWriteKeepsTheSavedValuesForTheNextTry) {
  for (const StartingValue& start : kStarts) {
    SCOPED_TRACE(start.what);
    varnel::sim::SimMachine machine;
    SetBoth(machine.registry, start.value);
    const Lines before = machine.registry.StateLines();
    varnel::ApplyResolverPolicy(machine.os);
    const Lines applied = machine.registry.StateLines();

    log_.Clear();
    // The restore that cannot write must log kKept and leave the applied values in place. The next
    // restore, with writes working, must reach the original state.
    machine.registry.SetFailing(true);
    varnel::RestoreResolverPolicy(machine.os);
    machine.registry.SetFailing(false);
    EXPECT_EQ(log_.Messages(), Lines{kKept});
    EXPECT_EQ(machine.registry.StateLines(), applied);

    log_.Clear();
    varnel::RestoreResolverPolicy(machine.os);
    EXPECT_EQ(log_.Messages(), Lines{kRestored});
    EXPECT_EQ(machine.registry.StateLines(), before);
  }
}

TEST_F(ResolverPolicyTest, SwitchDeletedMeanwhileCountsAsRestored) {
  const struct {
    const char* what;
    void (*remove)(varnel::sim::SimRegistry& registry);
  } cases[] = {
      {"value", [](varnel::sim::SimRegistry& r) { r.DeleteValue(kPolicyKey, kSmartName); }},
      {"whole key", [](varnel::sim::SimRegistry& r) {
         r.DeleteValue(kPolicyKey, kSmartName);
         r.DeleteKeyIfEmpty(kPolicyKey);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    varnel::sim::SimMachine machine;
    const Lines before = machine.registry.StateLines();
    varnel::ApplyResolverPolicy(machine.os);
    c.remove(machine.registry);
    log_.Clear();
    varnel::RestoreResolverPolicy(machine.os);
    EXPECT_EQ(log_.Messages(), Lines{kRestored});
    EXPECT_EQ(machine.registry.StateLines(), before);
  }
}

TEST_F(ResolverPolicyTest, ApplyThatCannotWriteLeavesNothingToUndo) {
  for (const StartingValue& start : kStarts) {
    SCOPED_TRACE(start.what);
    varnel::sim::SimMachine machine;
    SetBoth(machine.registry, start.value);
    const Lines before = machine.registry.StateLines();
    machine.registry.SetFailing(true);
    varnel::ApplyResolverPolicy(machine.os);
    machine.registry.SetFailing(false);
    // Whatever the failed apply managed, this restore must not alter the starting state, for
    // example by deleting a value that was there before.
    varnel::RestoreResolverPolicy(machine.os);
    EXPECT_EQ(machine.registry.StateLines(), before);
  }
}

TEST_F(ResolverPolicyTest, RestoreWithoutApplyAndSecondApplyKeepTheOriginal) {
  SetBoth(machine_.registry, varnel::os::DwordValue(0));
  const Lines before = machine_.registry.StateLines();
  // Nothing was saved, so restore changes nothing and logs nothing.
  varnel::RestoreResolverPolicy(machine_.os);
  EXPECT_EQ(machine_.registry.StateLines(), before);
  EXPECT_TRUE(log_.Messages().empty());

  varnel::ApplyResolverPolicy(machine_.os);
  // The second apply must not save the 1s as originals; otherwise restore would leave 1 where 0
  // was.
  varnel::ApplyResolverPolicy(machine_.os);  // a reconnect before any restore
  EXPECT_TRUE(Applied());
  varnel::RestoreResolverPolicy(machine_.os);
  EXPECT_EQ(machine_.registry.StateLines(), before);
}

}  // namespace
