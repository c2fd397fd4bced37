/*
 * Tests where proxy mode looks for the xray executable and its data files, and how it writes
 * configuration files. It runs on a SimMachine whose folders all sit inside one temporary
 * directory. The fixture points the working, application, temp and roaming folders into that
 * directory and creates the first two. Touch creates a one-byte file, together with its parent
 * folders, so that a candidate exists. Later Touch calls add candidates of higher priority, so
 * each expectation pins one step of the search order.
 */
#include "engine/proxy/proxy_assets.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"

namespace {

namespace fs = std::filesystem;

class ProxyAssetsTest : public ::testing::Test {
 protected:
  ProxyAssetsTest() {
    machine_.paths.cwd = dir_ / "work" / "cwd";
    machine_.paths.elevated = false;  // proxy mode runs in the application
    machine_.paths.exe_dir = dir_ / "app";
    machine_.paths.temp = dir_ / "temp";
    machine_.paths.roaming_app_data = dir_ / "roaming";
    fs::create_directories(machine_.paths.cwd);
    fs::create_directories(*machine_.paths.exe_dir);
  }
  void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  varnel::sim::TempDir dir_;
  varnel::sim::SimMachine machine_;
};

TEST_F(ProxyAssetsTest, TheFirstRegularFileAmongTheCandidatesWins) {
  const fs::path cwd = machine_.paths.cwd;
  fs::create_directories(cwd / "xray.exe");  // a folder of that name is skipped
  Touch(*machine_.paths.exe_dir / "xray" / "xray.exe");
  // Each file added next outranks the one before it: a roaming strellan copy beats the application
  // folder, and the working folder beats both.
  EXPECT_EQ(varnel::FindProxyXrayExecutable(machine_.paths), *machine_.paths.exe_dir / "xray" / "xray.exe");
  Touch(dir_ / "roaming" / "strellan" / "xray.exe");
  EXPECT_EQ(varnel::FindProxyXrayExecutable(machine_.paths), dir_ / "roaming" / "strellan" / "xray.exe");
  Touch(cwd / "xray" / "xray.exe");
  EXPECT_EQ(varnel::FindProxyXrayExecutable(machine_.paths), cwd / "xray" / "xray.exe");
  // 18 candidates with every folder known; the program-files one is left out here.
  EXPECT_EQ(varnel::ProxyXrayCandidates(machine_.paths).size(), 17u);
}

TEST_F(ProxyAssetsTest, TheAssetsNextToXrayWinOverTheCurrentDirectorys) {
  const fs::path xray = *machine_.paths.exe_dir / "xray" / "xray.exe";
  Touch(xray);
  // With no geoip.dat anywhere there is no asset directory, even though the executable exists.
  EXPECT_FALSE(varnel::FindXrayAssetDirectory(machine_.paths, xray).has_value());
  Touch(machine_.paths.cwd / "geoip.dat");
  EXPECT_EQ(varnel::FindXrayAssetDirectory(machine_.paths, xray), machine_.paths.cwd);
  Touch(xray.parent_path() / "geoip.dat");
  EXPECT_EQ(varnel::FindXrayAssetDirectory(machine_.paths, xray), xray.parent_path());
}

TEST_F(ProxyAssetsTest, ConfigurationFilesWrittenAtOnceNeverShareAName) {
  std::set<fs::path> files;
  for (int i = 0; i < 20; ++i) {
    fs::path file;
    // Twenty writes with different contents; the set size proves every returned path differs, and
    // each read-back proves its own content.
    ASSERT_TRUE(varnel::WriteProxyConfigFile(machine_.os, "{\"n\": " + std::to_string(i) + "}", &file));
    files.insert(file);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"n\": " + std::to_string(i) + "}");
  }
  EXPECT_EQ(files.size(), 20u);
  // The private folder under temp must grant no permission at all to other users.
  EXPECT_EQ(fs::status(machine_.paths.temp / "strellan").permissions() & fs::perms::others_all, fs::perms::none);

  // When the simulated OS refuses to make the private folder, writing reports failure instead of
  // falling back.
  machine_.paths.refuse_private_directory = true;
  fs::path file;
  EXPECT_FALSE(varnel::WriteProxyConfigFile(machine_.os, "{}", &file));
}

}  // namespace
