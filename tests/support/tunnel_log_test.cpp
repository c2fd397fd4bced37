#include "engine/support/tunnel_log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>
#include <vector>

#include "tests/sim/log_reader.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace fs = std::filesystem;
using varnel::TunnelLog;
using varnel::sim::SystemMachine;

namespace {

class TunnelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SystemMachine().paths.program_data = dir_.path() / "ProgramData";
    fs::create_directories(dir_.path() / "ProgramData");
  }
  fs::path LogDir() const { return dir_.path() / "ProgramData" / "Varnel" / "logs"; }
  fs::path LogFile() const { return LogDir() / "tunnel.log"; }
  fs::path OldFile() const { return LogDir() / "tunnel.log.old"; }

  static std::string Read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // A file of `size` bytes without writing them (sparse where the file system can).
  static void MakeFileOfSize(const fs::path& file, std::uint64_t size) {
    std::ofstream(file, std::ios::binary) << "";
    fs::resize_file(file, size);
  }

  varnel::sim::TempDir dir_;
};

TEST_F(TunnelLogTest, FirstLineCreatesBothFoldersAndStampsTheMessage) {
  ASSERT_FALSE(fs::exists(dir_.path() / "ProgramData" / "Varnel"));
  TunnelLog("abc");
  const std::string text = Read(LogFile());
  EXPECT_TRUE(std::regex_match(text, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d abc\n)"))) << text;
}

// Messages carry configuration text (a server name, an Xray line): one may never pass
// for a line of its own, so control characters are written escaped.
TEST_F(TunnelLogTest, LinesAppendAndControlCharactersAreEscaped) {
  TunnelLog("");
  TunnelLog("server x\n2026-01-01 00:00:00 VPN Service: forged");
  TunnelLog("cr\rtab\tbell\x07 del\x7f bytes \xff\xc3\xa9 kept");
  const std::string text = Read(LogFile());
  EXPECT_TRUE(std::regex_match(
      text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d server x\\\\n2026-01-01 00:00:00 VPN Service: forged\n"
                       "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d cr\\\\rtab\tbell\\\\x07 del\\\\x7f bytes \xff\xc3\xa9 kept\n")))
      << text;
}

// Size before the call -> whether that call rotates.
struct RotationCase {
  std::uint64_t size;
  bool rotates;
};

class TunnelLogRotationTest : public TunnelLogTest,
                              public ::testing::WithParamInterface<RotationCase> {};

TEST_P(TunnelLogRotationTest, RotatesOnlyAboveTheThreshold) {
  const RotationCase c = GetParam();
  fs::create_directories(LogDir());
  MakeFileOfSize(LogFile(), c.size);
  std::ofstream(OldFile()) << "previous generation\n";

  TunnelLog("next");

  if (c.rotates) {
    EXPECT_EQ(fs::file_size(OldFile()), c.size);
    EXPECT_LT(fs::file_size(LogFile()), 64u);
  } else {
    EXPECT_EQ(Read(OldFile()), "previous generation\n");
    EXPECT_GT(fs::file_size(LogFile()), c.size);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, TunnelLogRotationTest,
    ::testing::Values(RotationCase{0, false}, RotationCase{varnel::kTunnelLogRotateBytes, false},
                      RotationCase{varnel::kTunnelLogRotateBytes + 1, true},
                      // High size word set, low word small: must still rotate.
                      RotationCase{(std::uint64_t{1} << 32) + 10, true}));

// Every user may create under ProgramData: what stands where the service's folders
// should be (a file, a user's folder, a link to elsewhere) is moved aside, never
// written through, and the service's own folder is made in its place.
TEST_F(TunnelLogTest, WhatStandsInTheFoldersPlaceIsMovedAsideNotFollowed) {
  const fs::path elsewhere = dir_.path() / "Windows" / "System32";
  fs::create_directories(elsewhere);
  struct Case {
    const char* name;
    std::function<void(const fs::path& varnel)> plant;
    const char* moved;  // what is kept aside, under ProgramData
  };
  const Case cases[] = {
      {"a file", [](const fs::path& varnel) { std::ofstream(varnel) << "not a folder"; }, "Varnel"},
      {"a link to a system folder", [&](const fs::path& varnel) { fs::create_directory_symlink(elsewhere, varnel); },
       "Varnel"},
      {"a user's logs folder",
       [](const fs::path& varnel) {
         fs::create_directories(varnel / "logs");
         SystemMachine().paths.MadeByUser(varnel / "logs");
       },
       "Varnel/logs"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path program_data = dir_.path() / ("ProgramData" + std::to_string(++n));
    fs::create_directories(program_data);
    SystemMachine().paths.program_data = program_data;
    c.plant(program_data / "Varnel");
    TunnelLog("line");
    const fs::path moved = program_data / c.moved;
    EXPECT_TRUE(fs::exists(fs::symlink_status(fs::path(moved.string() + ".untrusted-1")))) << moved;
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(program_data / "Varnel")));
    const std::string text = Read(program_data / "Varnel" / "logs" / "tunnel.log");
    EXPECT_NE(text.find("machine-folder: " + moved.string() + " was not the system's; moved aside\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" line\n"), std::string::npos) << text;
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
}

// An unelevated process (the application's plugin) never makes the machine's folders:
// whatever it made there would be the user's, and the service would write into it.
TEST_F(TunnelLogTest, AnUnelevatedProcessLogsInTheUsersOwnFolder) {
  SystemMachine().paths.elevated = false;
  SystemMachine().paths.local_app_data = dir_.path() / "LocalAppData";
  fs::create_directories(SystemMachine().paths.local_app_data);
  TunnelLog("from the application");
  SystemMachine().paths.elevated = true;
  EXPECT_FALSE(fs::exists(dir_.path() / "ProgramData" / "Varnel"));
  const std::string text = Read(dir_.path() / "LocalAppData" / "Varnel" / "logs" / "tunnel.log");
  EXPECT_NE(text.find(" from the application\n"), std::string::npos) << text;
}

TEST_F(TunnelLogTest, ConcurrentWritersProduceWholeLines) {
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) TunnelLog("writer " + std::to_string(t) + " line " + std::to_string(i));
    });
  }
  for (auto& thread : threads) thread.join();
  const std::vector<std::string> messages = varnel::sim::TunnelLogMessages(SystemMachine());
  ASSERT_EQ(messages.size(), static_cast<size_t>(kThreads * kLines));
  const std::regex whole(R"(writer \d line \d+)");
  for (const std::string& m : messages) EXPECT_TRUE(std::regex_match(m, whole)) << m;
}

}  // namespace
