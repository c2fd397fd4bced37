/*
 * Checks TunnelLog against the real Windows file system. The log goes to
 * C:\ProgramData\Varnel\logs\tunnel.log and rotates to tunnel.log.old once its size passes
 * kTunnelLogRotateBytes. The fixture deletes the whole Varnel folder before and after each test,
 * so every test starts with TunnelLog having to create the folders itself. SetLogSize fakes a
 * large log by extending the file rather than writing to it, which makes a size above 4 GiB cheap
 * to test.
 */
#include <windows.h>

#include <gtest/gtest.h>

#include <regex>

#include "engine/support/tunnel_log.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;
using varnel::TunnelLog;
using varnel::wintest::LogFile;
using varnel::wintest::ReadBytes;

namespace {

fs::path OldFile() { return L"C:\\ProgramData\\Varnel\\logs\\tunnel.log.old"; }

// Sets the log file to `size` bytes without writing them.
void SetLogSize(std::uint64_t size) {
  // CREATE_ALWAYS creates or truncates the file. Moving the pointer and calling SetEndOfFile then
  // sets its length with no data written. The handle is not shared and is closed before TunnelLog
  // opens the file again.
  HANDLE file = CreateFileW(LogFile().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER to;
  to.QuadPart = static_cast<LONGLONG>(size);
  ASSERT_TRUE(SetFilePointerEx(file, to, nullptr, FILE_BEGIN));
  ASSERT_TRUE(SetEndOfFile(file));
  CloseHandle(file);
}

class WinTunnelLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // The error_code overload keeps an already missing folder from throwing, so TearDown can
    // simply call SetUp again.
    fs::remove_all(L"C:\\ProgramData\\Varnel", ec);
  }
  void TearDown() override { SetUp(); }
};

TEST_F(WinTunnelLogTest, CreatesFoldersAndWritesStampedCrlfLines) {
  TunnelLog("abc");
  TunnelLog("");
  const std::string text = ReadBytes(LogFile());
  // Each line is a 19-character stamp, a space, the message and CRLF. An empty message still
  // yields a stamp followed by a space.
  EXPECT_TRUE(std::regex_match(text, std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d abc\r\n"
                                                "\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d \r\n")))
      << text;
}

TEST_F(WinTunnelLogTest, RotationThresholdIsStrictAndUsesAllSixtyFourBits) {
  const struct {
    std::uint64_t size;
    bool rotates;
  } cases[] = {{varnel::kTunnelLogRotateBytes, false},
               {varnel::kTunnelLogRotateBytes + 1, true},
               {(std::uint64_t{1} << 32) + 5, true}};
  for (const auto& c : cases) {
    TunnelLog("first");  // creates the folders
    // The "previous" marker shows whether rotation replaced the old file (its size becomes c.size)
    // or left it untouched.
    std::ofstream(OldFile(), std::ios::binary) << "previous";
    SetLogSize(c.size);
    TunnelLog("next");
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(OldFile()), c.size) << c.size;
      EXPECT_LT(fs::file_size(LogFile()), 64u) << c.size;
    } else {
      EXPECT_EQ(ReadBytes(OldFile()), "previous") << c.size;
      EXPECT_GT(fs::file_size(LogFile()), c.size) << c.size;
    }
    // Only the files are removed between cases, so the next "first" line starts a fresh log in
    // folders that already exist.
    fs::remove(OldFile());
    fs::remove(LogFile());
  }
}

TEST_F(WinTunnelLogTest, AppendsWhileAnotherProcessHoldsTheFileOpen) {
  TunnelLog("before");
  // The other handle allows read, write and delete sharing. TunnelLog's own open must be
  // compatible with it for the append to succeed.
  HANDLE other = CreateFileW(LogFile().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(other, INVALID_HANDLE_VALUE);
  TunnelLog("while open");
  CloseHandle(other);
  EXPECT_NE(ReadBytes(LogFile()).find(" while open\r\n"), std::string::npos);
}

}  // namespace
