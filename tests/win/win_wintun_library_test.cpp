// The Wintun library loader against the stand-in wintun.dll from tests/stubs. The stub
// keeps its adapters in the library's own memory, so a real unload forgets them.
//
// What Wine 8.0 answered when probed: a full path to a missing file (or folder) fails
// with 126 (ERROR_MOD_NOT_FOUND); system32\version.dll loads, is not resident in a
// fresh test process, lacks the entry points and is gone again after FreeLibrary.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "engine/os/win/win_os.h"
#include "tests/win/win_test_util.h"

namespace {

namespace fs = std::filesystem;
using varnel::os::Guid;
using varnel::os::WintunLibrary;
using varnel::os::win::WinWintunLibrary;
using varnel::wintest::ExeDir;
using LoadResult = WintunLibrary::LoadResult;

fs::path StubDll() { return ExeDir() / "stubs" / "wintun.dll"; }

// Looks the module up by base name only. This shows whether a wintun.dll is mapped in this process
// at all, whichever way it got there.
bool StubResident() { return GetModuleHandleW(L"wintun.dll") != nullptr; }

constexpr Guid kRequested{0x5fb1b6b2, 0x1d1e, 0x4f1e, {0x9a, 0x5c, 0x13, 0x7e, 0x25, 0x01, 0xc0, 0xde}};

// Sets a variable for the scope and puts back whatever was there before.
class RestoredEnv {
 public:
  // With a zero-sized buffer the call returns the length needed including the terminator, or 0
  // when the variable is unset. had_ decides later whether to restore the value or delete the
  // variable.
  RestoredEnv(const wchar_t* name, const wchar_t* value) : name_(name) {
    const DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed > 0) {
      std::vector<wchar_t> buffer(needed);
      GetEnvironmentVariableW(name, buffer.data(), needed);
      saved_ = std::wstring(buffer.data());
      had_ = true;
    }
    SetEnvironmentVariableW(name, value);
  }
  // A variable that did not exist before is removed again rather than left empty.
  ~RestoredEnv() { SetEnvironmentVariableW(name_, had_ ? saved_.c_str() : nullptr); }

 private:
  const wchar_t* name_;
  std::wstring saved_;
  bool had_ = false;
};

class WinWintunLibraryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists(StubDll())) << StubDll();
    // Requiring the stub to be unloaded at the start makes a test that leaks a load show up as a
    // failure in the next test.
    ASSERT_FALSE(StubResident()) << "an earlier test left the stub loaded";
  }
  void TearDown() override {
    // Unload runs even when the test never loaded anything, and the stub must not be resident
    // afterwards.
    wintun_.Unload();
    EXPECT_FALSE(StubResident());
  }
  WinWintunLibrary wintun_;
};

TEST_F(WinWintunLibraryTest, LoadsTheStubByFullPath) {
  const WintunLibrary::Load load = wintun_.LoadFrom(StubDll());
  EXPECT_EQ(load.result, LoadResult::kLoaded);
  EXPECT_EQ(load.error, 0u);
  EXPECT_TRUE(StubResident());
}

TEST_F(WinWintunLibraryTest, OpeningANameNeverCreatedFailsWithFileNotFound) {
  ASSERT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
  std::uint32_t error = 0;
  // Nothing has been created yet in this fresh stub, so opening any name gets
  // ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(wintun_.OpenAdapter("Varnel", &error), nullptr);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinWintunLibraryTest, CreatedAdaptersOpenByTheSameNameOnly) {
  struct Case {
    const char* created;     // UTF-8
    const char* other_name;  // differs only where a lossy conversion would blur it
  };
  // Each pair differs in a single non-ASCII or trailing character. If the UTF-8 to wide conversion
  // mapped those characters to one replacement, the other name would wrongly open the created
  // adapter.
  const Case cases[] = {
      {"Varnel", "Varnel2"},
      {"Варнел Тун", "Варнел Туп"},
      {"Vårnel ✓", "Vörnel ✓"},
  };
  ASSERT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    std::uint32_t error = 0;
    void* created = wintun_.CreateAdapter(c.created, "Varnel", kRequested, &error);
    ASSERT_NE(created, nullptr) << error;
    void* opened = wintun_.OpenAdapter(c.created, &error);
    EXPECT_NE(opened, nullptr) << error;
    // Opening by name gives a second handle, and both handles are closed at the end of each round.
    EXPECT_NE(opened, created);
    error = 0;
    EXPECT_EQ(wintun_.OpenAdapter(c.other_name, &error), nullptr);
    EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
    wintun_.CloseAdapter(opened);
    wintun_.CloseAdapter(created);
  }
}

TEST_F(WinWintunLibraryTest, FailedCreationReportsTheLibrarysError) {
  // The last code is a custom value, not a standard Win32 error. The stub fails creation with
  // whatever number the variable holds, and the loader must hand that number back unchanged.
  const std::uint32_t codes[] = {ERROR_ACCESS_DENIED, ERROR_ALREADY_EXISTS, 0xE000020Bu};
  ASSERT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
  for (std::uint32_t code : codes) {
    SCOPED_TRACE(code);
    {
      // The inner block restores the variable before the follow-up open, so only the create call
      // sees the failure setting.
      RestoredEnv fail(L"WINTUN_STUB_FAIL_CREATE", std::to_wstring(code).c_str());
      std::uint32_t error = 0;
      EXPECT_EQ(wintun_.CreateAdapter("Varnel", "Varnel", kRequested, &error), nullptr);
      EXPECT_EQ(error, code);
    }
    // Nothing was created by the failed call.
    std::uint32_t error = 0;
    // The failed create must not have registered the name, so the open finds nothing.
    EXPECT_EQ(wintun_.OpenAdapter("Varnel", &error), nullptr);
  }
  std::uint32_t error = 0;
  // This succeeds only if RestoredEnv removed the variable, since it was unset before the test.
  void* created = wintun_.CreateAdapter("Varnel", "Varnel", kRequested, &error);
  EXPECT_NE(created, nullptr) << "the variable was not put back: " << error;
  wintun_.CloseAdapter(created);
}

TEST_F(WinWintunLibraryTest, CallsWithoutALibraryFailCleanly) {
  std::uint32_t error = 0;
  // No LoadFrom was called, so both calls must report ERROR_MOD_NOT_FOUND. CloseAdapter(nullptr)
  // must simply return.
  EXPECT_EQ(wintun_.OpenAdapter("Varnel", &error), nullptr);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
  error = 0;
  EXPECT_EQ(wintun_.CreateAdapter("Varnel", "Varnel", kRequested, &error), nullptr);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
  wintun_.CloseAdapter(nullptr);
}

TEST_F(WinWintunLibraryTest, AMissingFileFailsToLoad) {
  const WintunLibrary::Load load = wintun_.LoadFrom(ExeDir() / "stubs" / "no-such-wintun.dll");
  EXPECT_EQ(load.result, LoadResult::kLoadFailed);
  // Either code counts as a failed load, since a missing file can be reported both ways.
  EXPECT_TRUE(load.error == ERROR_MOD_NOT_FOUND || load.error == ERROR_FILE_NOT_FOUND) << load.error;
  // Still usable afterwards.
  EXPECT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
}

TEST_F(WinWintunLibraryTest, ARelativePathIsRefused) {
  // Relative names are searched for: someone else's wintun.dll could be picked up.
  varnel::wintest::ScopedCurrentDirectory in_stubs(ExeDir() / "stubs");
  const WintunLibrary::Load load = wintun_.LoadFrom("wintun.dll");
  EXPECT_EQ(load.result, LoadResult::kLoadFailed);
  EXPECT_FALSE(StubResident());
}

TEST_F(WinWintunLibraryTest, ALibraryWithoutTheEntryPointsIsReleased) {
  wchar_t system[MAX_PATH] = {};
  ASSERT_GT(GetSystemDirectoryW(system, MAX_PATH), 0u);
  const fs::path other = fs::path(system) / L"version.dll";
  // A module that was already loaded would still be resident after the loader frees its copy, and
  // the later check would then prove nothing.
  ASSERT_EQ(GetModuleHandleW(L"version.dll"), nullptr) << "the check below needs it unloaded";
  const WintunLibrary::Load load = wintun_.LoadFrom(other);
  // The library loaded but lacked the entry points. It is reported with error 0 and must be freed
  // again.
  EXPECT_EQ(load.result, LoadResult::kMissingExports);
  EXPECT_EQ(load.error, 0u);
  EXPECT_EQ(GetModuleHandleW(L"version.dll"), nullptr);
  // Not left half-loaded either.
  std::uint32_t error = 0;
  // The failed load must leave no entry points behind, so calls still act as if no library were
  // loaded.
  EXPECT_EQ(wintun_.OpenAdapter("Varnel", &error), nullptr);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
  EXPECT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
}

TEST_F(WinWintunLibraryTest, ASecondLoadKeepsOneReference) {
  ASSERT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
  // Loading again while loaded still reports success. One Unload must then remove the module, so
  // the loader cannot be holding two references.
  EXPECT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
  wintun_.Unload();
  EXPECT_FALSE(StubResident());
}

TEST_F(WinWintunLibraryTest, UnloadForgetsTheLibraryAndItCanBeLoadedAgain) {
  ASSERT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
  std::uint32_t error = 0;
  // The adapter exists only inside the loaded copy's memory. After the unload and reload, the same
  // name is unknown to the new copy.
  void* created = wintun_.CreateAdapter("Varnel", "Varnel", kRequested, &error);
  ASSERT_NE(created, nullptr);
  wintun_.CloseAdapter(created);
  wintun_.Unload();
  EXPECT_FALSE(StubResident());
  ASSERT_EQ(wintun_.LoadFrom(StubDll()).result, LoadResult::kLoaded);
  // A fresh copy of the library: the adapter made by the old one is unknown to it.
  EXPECT_EQ(wintun_.OpenAdapter("Varnel", &error), nullptr);
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST_F(WinWintunLibraryTest, DestructionReleasesTheLibrary) {
  {
    // Destroying the WinWintunLibrary must unload it without any explicit Unload call.
    WinWintunLibrary scoped;
    ASSERT_EQ(scoped.LoadFrom(StubDll()).result, LoadResult::kLoaded);
    EXPECT_TRUE(StubResident());
  }
  EXPECT_FALSE(StubResident());
}

}  // namespace
