/*
 * Tests the service's caller checks. CallerRejection returns an empty string for a caller
 * executable lying directly in the install directory and a fixed rejection text otherwise.
 * DirectoryOf cuts a path at its last separator. QueryGrowingPath and ReadModulePath repeat a path
 * query with larger buffers until the result fits. The lambdas here imitate Windows path queries
 * and record each buffer size they are offered, so the growth sequence itself is checked.
 */
#include "service/caller_rule.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using varnel::service::CallerRejection;
using varnel::service::DirectoryOf;
using varnel::service::QueryGrowingPath;
using varnel::service::ReadModulePath;

// An empty rejection means the caller passes.
struct CallerCase {
  const wchar_t* install_dir;
  const wchar_t* caller;
  const char* rejection;
};

TEST(CallerRejectionTest, OnlyFilesDirectlyInTheInstallDirectoryPass) {
  // Letter case is ignored and either separator may come before the file name. A subdirectory, the
  // parent, a sibling such as Varnel2 that shares the prefix, an unresolved "..", or a forward
  // slash inside the directory part all reject. An empty install directory is reported before a
  // path with no separator is found malformed.
  const CallerCase cases[] = {
      {L"C:\\Program Files\\Varnel", L"C:\\Program Files\\Varnel\\varnel.exe", ""},
      {L"C:\\Program Files\\Varnel", L"c:\\PROGRAM FILES\\varnel\\Varnel.exe", ""},
      {L"C:\\Program Files\\Varnel", L"C:\\Program Files\\Varnel/varnel.exe", ""},
      {L"C:\\Program Files\\Varnel", L"C:\\Program Files\\Varnel\\tools\\varnel.exe",
       "caller outside install directory"},
      {L"C:\\Program Files\\Varnel", L"C:\\Program Files\\varnel.exe", "caller outside install directory"},
      {L"C:\\Program Files\\Varnel", L"C:\\Program Files\\Varnel2\\varnel.exe",
       "caller outside install directory"},
      {L"C:\\Program Files\\Varnel", L"C:\\Program Files\\Varnel\\..\\Varnel\\varnel.exe",
       "caller outside install directory"},  // nothing is normalised
      {L"C:\\Program Files\\Varnel", L"C:\\Program Files/Varnel\\varnel.exe",
       "caller outside install directory"},
      {L"C:\\Program Files\\Varnel", L"varnel.exe", "malformed caller path"},
      {L"", L"C:\\Program Files\\Varnel\\varnel.exe", "install directory unknown"},
      {L"", L"varnel.exe", "install directory unknown"},
  };
  for (const CallerCase& c : cases) {
    // Streaming the caller names the failing row.
    EXPECT_EQ(CallerRejection(c.install_dir, c.caller), c.rejection) << c.caller;
  }
}

// Both backslash and forward slash count as separators; a name without one yields an empty
// directory.
TEST(DirectoryOfTest, CutsAtTheLastSeparator) {
  EXPECT_EQ(DirectoryOf(L"C:\\a\\b.exe"), L"C:\\a");
  EXPECT_EQ(DirectoryOf(L"C:\\a/b\\c.exe"), L"C:\\a/b");
  EXPECT_EQ(DirectoryOf(L"C:/x.exe"), L"C:");
  EXPECT_EQ(DirectoryOf(L"x.exe"), L"");
}

// A path query over a path of `length` units, recording the buffer sizes offered.
struct FakePath {
  std::wstring path;
  std::vector<std::uint32_t> sizes;
};

// A 5000-unit path needs 5001 units with its terminator, so 1024, 2048 and 4096 fail and 8192
// succeeds: four sizes. A 40000-unit path fails at all six sizes from 1024 to 32768 and gives an
// empty string.
TEST(QueryGrowingPathTest, DoublesTheBufferUpTo32768Units) {
  FakePath fake{std::wstring(5000, L'a'), {}};
  // A return of -1 is what triggers the doubling.
  auto query = [&](wchar_t* buffer, std::uint32_t size) -> long {
    fake.sizes.push_back(size);
    if (fake.path.size() + 1 > size) return -1;
    fake.path.copy(buffer, fake.path.size());
    return static_cast<long>(fake.path.size());
  };
  EXPECT_EQ(QueryGrowingPath(query), fake.path);
  EXPECT_EQ(fake.sizes, (std::vector<std::uint32_t>{1024, 2048, 4096, 8192}));

  fake.path.assign(40000, L'b');
  fake.sizes.clear();
  EXPECT_EQ(QueryGrowingPath(query), L"");
  EXPECT_EQ(fake.sizes.back(), 32768u);
  EXPECT_EQ(fake.sizes.size(), 6u);

  fake.sizes.clear();
  EXPECT_EQ(QueryGrowingPath([&](wchar_t*, std::uint32_t size) -> long {
              fake.sizes.push_back(size);
              return -2;
            }),
            L"");
  EXPECT_EQ(fake.sizes.size(), 1u);  // other failures are not retried
}

// For 1023 units the copy plus terminator exactly fills 1024 and the count 1023 is below the size,
// so it is accepted. A 3000-unit path returns the full size at 1024 and 2048 and fits at 4096.
// 40000 never fits, even at the 32768 cap.
TEST(ReadModulePathTest, AResultFillingTheBufferMayBeCutSoItGrows) {
  for (std::size_t length : {std::size_t{10}, std::size_t{1022}, std::size_t{1023}, std::size_t{3000},
                             std::size_t{40000}}) {
    const std::wstring path(length, L'p');
    std::vector<std::uint32_t> sizes;
    const std::wstring read = ReadModulePath([&](wchar_t* buffer, std::uint32_t size) {
      sizes.push_back(size);
      // GetModuleFileNameW: copies what fits, terminated, and reports the units copied.
      const std::size_t copied = std::min<std::size_t>(path.size(), size - 1);
      path.copy(buffer, copied);
      return static_cast<std::uint32_t>(copied == path.size() ? copied : size);
    });
    if (length < 32767) {
      EXPECT_EQ(read, path) << length;
    } else {
      EXPECT_EQ(read, L"") << length;
    }
    EXPECT_EQ(sizes.front(), 1024u);
  }
  // A zero return means failure and reads as empty.
  EXPECT_EQ(ReadModulePath([](wchar_t*, std::uint32_t) { return 0u; }), L"");
}

}  // namespace
