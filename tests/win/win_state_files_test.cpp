// The state-file seam and the undo journal against Wine's real file system and process
// table. Everything goes under a folder of this run's own, but for the journal, which
// lives where the service keeps it (this test's prefix's C:\ProgramData\Varnel\state)
// and is gone again at the end.
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "engine/os/win/pinned_folder.h"
#include "engine/os/win/win_os.h"
#include "engine/tunnel/undo_journal.h"
#include "engine/tunnel/undo_replay.h"

namespace fs = std::filesystem;

namespace {

using varnel::os::win::WinStateFiles;

class WinStateFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnel-state-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  WinStateFiles files_;
};

TEST_F(WinStateFilesTest, ReplaceWritesBytesAsTheyAreAndLeavesNoNeighbour) {
  const fs::path file = dir_ / "journal.txt";
  EXPECT_FALSE(files_.Read(file).has_value());
  const std::string first("line one\r\nline two\n\0tail", 24);
  ASSERT_TRUE(files_.Replace(file, first));
  EXPECT_EQ(files_.Read(file), first);
  ASSERT_TRUE(files_.Replace(file, "second"));
  EXPECT_EQ(files_.Read(file), std::string("second"));
  ASSERT_TRUE(files_.Replace(file, ""));
  EXPECT_EQ(files_.Read(file), std::string());
  fs::path neighbour = file;
  neighbour += ".new";
  EXPECT_FALSE(fs::exists(neighbour));
}

// While a file in it is written, no level of our folder's path can be renamed (and so
// not swapped for a link); the files in it are still ours to replace and delete.
TEST_F(WinStateFilesTest, APinnedFolderKeepsEveryLevelInPlace) {
  const fs::path folder = fs::path(L"C:\\ProgramData\\Varnel\\pin-test-") += std::to_wstring(GetCurrentProcessId());
  fs::create_directories(folder);
  {
    const varnel::os::win::PinnedFolder pin(folder);
    ASSERT_TRUE(pin.ok());
    for (const fs::path& level : {folder, folder.parent_path()}) {
      const fs::path aside = level.parent_path() / (level.filename().wstring() + L".aside");
      EXPECT_FALSE(MoveFileExW(level.c_str(), aside.c_str(), 0)) << level;
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION)) << level;
    }
    EXPECT_TRUE(files_.Replace(folder / "network-undo.txt", "x"));
    EXPECT_TRUE(files_.Remove(folder / "network-undo.txt"));
  }
  const fs::path moved = fs::path(folder) += L".moved";
  EXPECT_TRUE(MoveFileExW(folder.c_str(), moved.c_str(), 0));
  EXPECT_FALSE(varnel::os::win::PinnedFolder(folder).ok());  // gone
  fs::remove_all(moved);
  // Outside the machine's folder only the folder itself is held.
  const fs::path elsewhere = dir_ / "state";
  fs::create_directories(elsewhere);
  {
    const varnel::os::win::PinnedFolder pin(elsewhere);
    ASSERT_TRUE(pin.ok());
    EXPECT_FALSE(MoveFileExW(elsewhere.c_str(), (dir_ / "aside").c_str(), 0));
  }
  EXPECT_FALSE(varnel::os::win::PinnedFolder(fs::path(L"Varnel\\state")).ok());  // not absolute
  EXPECT_TRUE(files_.Remove(folder / "network-undo.txt"));  // no folder, no file
}

TEST_F(WinStateFilesTest, RemoveIsDoneAlsoWhenThereWasNothing) {
  const fs::path file = dir_ / "gone.txt";
  ASSERT_TRUE(files_.Replace(file, "x"));
  EXPECT_TRUE(files_.Remove(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(files_.Remove(file));
  EXPECT_TRUE(files_.Remove(dir_ / "no-such-folder" / "gone.txt"));
}

TEST_F(WinStateFilesTest, AFolderOrAFileTooLargeIsNotRead) {
  fs::create_directories(dir_ / "folder");
  EXPECT_FALSE(files_.Read(dir_ / "folder").has_value());
  std::ofstream(dir_ / "large.txt", std::ios::binary) << std::string((1 << 20) + 1, 'x');
  EXPECT_FALSE(files_.Read(dir_ / "large.txt").has_value());
}

TEST(WinUndoJournal, TheJournalNamesThisProcessAndGoesWhenNothingIsLeft) {
  varnel::os::win::WinPaths paths;
  WinStateFiles files;
  varnel::os::win::WinProcessLauncher processes;
  varnel::os::Os system;
  system.paths = &paths;
  system.state_files = &files;
  system.processes = &processes;
  const fs::path file = varnel::UndoJournal::FileFor(paths);
  ASSERT_EQ(file, fs::path(L"C:\\ProgramData\\Varnel\\state\\network-undo.txt"));

  varnel::UndoJournal& journal = varnel::UndoJournal::Instance();
  journal.RecordFirewallRule(system, true);
  const std::optional<std::string> text = files.Read(file);
  ASSERT_TRUE(text.has_value());
  // The id with the creation time GetProcessTimes gives: together they name this process.
  FILETIME created{}, exited{}, kernel{}, user{};
  ASSERT_TRUE(GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user));
  const std::uint64_t creation = (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
  ASSERT_NE(creation, 0u);
  const std::string owner = "owner\t" + std::to_string(GetCurrentProcessId()) + "\twin_state_files_test.exe\t" +
                            std::to_string(creation) + "\n";
  EXPECT_NE(text->find(owner), std::string::npos) << *text;
  EXPECT_NE(text->find("firewall\n"), std::string::npos) << *text;
  // Its own journal is not another run's leftover.
  EXPECT_FALSE(varnel::ReplayUndoJournal(system));

  journal.RecordFirewallRule(system, false);
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
