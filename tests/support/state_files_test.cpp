// The host's state files: every level of a path is opened without following a link, and
// each operation works relative to the folder so opened. A user's link anywhere on the
// way must never have the system read, write, move or delete a file elsewhere.
#include "engine/os/posix/state_files_posix.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "tests/sim/temp_dir.h"

namespace fs = std::filesystem;

namespace {

std::string Text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class StateFilesTest : public ::testing::Test {
 protected:
  varnel::sim::TempDir dir_;
  varnel::os::posix::PosixStateFiles files_;
};

TEST_F(StateFilesTest, ALinkAtAnyLevelIsRefusedByEveryOperation) {
  int n = 0;
  for (const char* level : {"ProgramData", "ProgramData/Varnel", "ProgramData/Varnel/state"}) {
    SCOPED_TRACE(level);
    fs::remove_all(dir_ / "ProgramData");
    fs::create_directories((dir_ / level).parent_path());
    // The link leads to a folder laid out as ours would be below it.
    const fs::path elsewhere = dir_ / ("System32-" + std::to_string(n++));
    const fs::path below = (elsewhere / fs::relative(dir_ / "ProgramData/Varnel/state", dir_ / level)).lexically_normal();
    fs::create_directories(below);
    std::ofstream(below / "network-undo.txt") << "theirs";
    fs::create_directory_symlink(elsewhere, dir_ / level);
    const fs::path file = dir_ / "ProgramData/Varnel/state/network-undo.txt";
    ASSERT_EQ(Text(file), "theirs");  // reachable through the link by name

    EXPECT_EQ(files_.Read(file), std::nullopt);
    EXPECT_FALSE(files_.Replace(file, "ours"));
    EXPECT_FALSE(files_.CreateNew(dir_ / "ProgramData/Varnel/state/new.txt", "ours"));
    EXPECT_FALSE(files_.MoveAside(file, file.parent_path() / "aside.txt"));
    EXPECT_FALSE(files_.Remove(file));
    EXPECT_EQ(Text(below / "network-undo.txt"), "theirs");
    EXPECT_FALSE(fs::exists(below / "new.txt"));
    EXPECT_FALSE(fs::exists(below / "aside.txt"));
    fs::remove(dir_ / level);
  }
}

TEST_F(StateFilesTest, OperationsWorkThroughRealFolders) {
  const fs::path file = dir_ / "ProgramData/Varnel/state/network-undo.txt";
  fs::create_directories(file.parent_path());
  EXPECT_TRUE(files_.Remove(file));  // nothing there
  EXPECT_TRUE(files_.Remove(dir_ / "ProgramData/none/x.txt"));
  EXPECT_TRUE(files_.CreateNew(file, "one"));
  EXPECT_FALSE(files_.CreateNew(file, "two"));
  EXPECT_TRUE(files_.Replace(file, "three"));
  EXPECT_EQ(files_.Read(file), "three");
  EXPECT_FALSE(files_.MoveAside(file, dir_ / "elsewhere.txt"));  // another folder
  EXPECT_TRUE(files_.MoveAside(file, file.parent_path() / "aside.txt"));
  EXPECT_EQ(Text(file.parent_path() / "aside.txt"), "three");
  EXPECT_FALSE(fs::exists(file));
}

}  // namespace
