#include "engine/support/asset_search.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <set>

#include "engine/proxy/proxy_assets.h"
#include "engine/support/string_util.h"
#include "tests/sim/sim_machine.h"
#include "engine/os/posix/state_files_posix.h"
#include "tests/sim/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Layout: <root>/app/cwd is the current directory, <root>/app its parent, <root>/exe
// the executable's folder.
class AssetSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_.cwd = dir_.path() / "app" / "cwd";
    paths_.exe_dir = dir_.path() / "exe";
    paths_.temp = dir_.path() / "temp";
    paths_.elevated = false;  // an application's search; the elevated one has its own test
    fs::create_directories(paths_.cwd);
    fs::create_directories(*paths_.exe_dir);
  }
  void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  fs::path Cwd() const { return paths_.cwd; }
  fs::path Parent() const { return paths_.cwd.parent_path(); }
  fs::path Exe() const { return *paths_.exe_dir; }
  varnel::os::Os Os() {
    varnel::os::Os os;
    os.paths = &paths_;
    os.state_files = &files_;
    return os;
  }

  varnel::sim::TempDir dir_;
  varnel::sim::SimPaths paths_;
  varnel::os::posix::PosixStateFiles files_;
};

TEST_F(AssetSearchTest, ToolCandidatesInSearchOrder) {
  const fs::path assets = Exe() / "data" / "flutter_assets";
  const std::vector<fs::path> expected = {
      Cwd() / "tun2socks.exe",          Cwd() / "xray" / "tun2socks.exe",
      Cwd() / "windows" / "xray" / "tun2socks.exe", Parent() / "xray" / "tun2socks.exe",
      Exe() / "tun2socks.exe",          Exe() / "xray" / "tun2socks.exe",
      assets / "tun2socks.exe",         assets / "xray" / "tun2socks.exe",
      assets / "windows" / "xray" / "tun2socks.exe"};
  EXPECT_EQ(varnel::ToolCandidates(paths_, "tun2socks.exe"), expected);
  EXPECT_EQ(paths_.exe_dir_queries, std::vector<bool>{true});  // ANSI module name
}

TEST_F(AssetSearchTest, WintunCandidatesInSearchOrder) {
  const std::vector<fs::path> expected = {
      Cwd() / "xray" / "wintun.dll", Cwd() / "wintun.dll", Parent() / "xray" / "wintun.dll",
      Exe() / "xray" / "wintun.dll", Exe() / "wintun.dll",
      Exe() / "data" / "flutter_assets" / "xray" / "wintun.dll"};
  EXPECT_EQ(varnel::WintunCandidates(paths_), expected);
  EXPECT_EQ(paths_.exe_dir_queries, std::vector<bool>{false});  // wide module name
}

// Elevated, a planted xray.exe in the current folder, its parent or the user's folders
// would run with the service's or the administrator's rights.
TEST_F(AssetSearchTest, ElevatedSearchesOnlyTheExecutablesFolders) {
  paths_.elevated = true;
  paths_.roaming_app_data = dir_.path() / "roaming";
  paths_.program_files = dir_.path() / "pf";
  for (const fs::path& planted : {Cwd() / "xray.exe", Cwd() / "xray" / "xray.exe", Parent() / "xray" / "xray.exe",
                                  Cwd() / "xray" / "wintun.dll", Cwd() / "xray" / "tun2socks.exe",
                                  paths_.roaming_app_data / "strellan" / "xray.exe", Cwd() / "geoip.dat"}) {
    Touch(planted);
  }
  Touch(Exe() / "xray" / "xray.exe");
  Touch(Exe() / "xray" / "tun2socks.exe");
  Touch(Exe() / "xray" / "wintun.dll");
  testing::internal::CaptureStderr();
  EXPECT_EQ(varnel::FindXrayExecutable(paths_), Exe() / "xray" / "xray.exe");
  EXPECT_EQ(varnel::FindTun2SocksExecutable(paths_), Exe() / "xray" / "tun2socks.exe");
  EXPECT_EQ(varnel::FindWintunLibrary(paths_), Exe() / "xray" / "wintun.dll");
  EXPECT_EQ(varnel::FindProxyXrayExecutable(paths_), Exe() / "xray" / "xray.exe");
  EXPECT_EQ(varnel::FindXrayAssetDirectory(paths_, Exe() / "xray" / "xray.exe"), std::nullopt);
  testing::internal::GetCapturedStderr();
  for (const fs::path& candidate : varnel::ToolCandidates(paths_, "xray.exe")) {
    EXPECT_EQ(candidate.string().rfind(Exe().string(), 0), 0u) << candidate;
  }
  // Unelevated, today's order stands: the current folder's comes first.
  paths_.elevated = false;
  testing::internal::CaptureStderr();
  EXPECT_EQ(varnel::FindXrayExecutable(paths_), Cwd() / "xray.exe");
  testing::internal::GetCapturedStderr();
}

TEST_F(AssetSearchTest, UnreadableModuleNameLeavesOutExecutableCandidates) {
  paths_.exe_dir.reset();
  EXPECT_EQ(varnel::ToolCandidates(paths_, "xray.exe").size(), 4u);
  EXPECT_EQ(varnel::WintunCandidates(paths_).size(), 3u);
}

TEST_F(AssetSearchTest, EarlierCandidateWins) {
  Touch(Cwd() / "xray.exe");
  Touch(Exe() / "xray" / "xray.exe");
  EXPECT_EQ(varnel::FindXrayExecutable(paths_), Cwd() / "xray.exe");
}

TEST_F(AssetSearchTest, ServiceLayoutIsFoundThroughTheExecutableFolder) {
  Touch(Exe() / "xray" / "tun2socks.exe");
  EXPECT_EQ(varnel::FindTun2SocksExecutable(paths_), Exe() / "xray" / "tun2socks.exe");
}

TEST_F(AssetSearchTest, FlutterBundleWindowsFolderHoldsToolsButNotWintun) {
  const fs::path bundle = Exe() / "data" / "flutter_assets" / "windows" / "xray";
  Touch(bundle / "xray.exe");
  Touch(bundle / "wintun.dll");
  EXPECT_EQ(varnel::FindXrayExecutable(paths_), bundle / "xray.exe");
  EXPECT_EQ(varnel::FindWintunLibrary(paths_), fs::path());
}

TEST_F(AssetSearchTest, EntriesThatAreNotRegularFilesAreSkipped) {
  fs::create_directories(Cwd() / "xray.exe");                        // a folder
  fs::create_directories(Cwd() / "windows" / "xray");
  fs::create_symlink("loop", Cwd() / "windows" / "xray" / "loop");
  fs::create_symlink("loop", Cwd() / "windows" / "xray" / "xray.exe");  // cannot be examined
  Touch(Parent() / "xray" / "xray.exe");
  EXPECT_EQ(varnel::FindXrayExecutable(paths_), Parent() / "xray" / "xray.exe");
}

TEST_F(AssetSearchTest, LinkToAFileCounts) {
  Touch(dir_.path() / "real" / "wintun.dll");
  fs::create_directories(Cwd() / "xray");
  fs::create_symlink(dir_.path() / "real" / "wintun.dll", Cwd() / "xray" / "wintun.dll");
  EXPECT_EQ(varnel::FindWintunLibrary(paths_), Cwd() / "xray" / "wintun.dll");
}

TEST_F(AssetSearchTest, NothingFoundIsAbsentAndSilent) {
  testing::internal::CaptureStderr();
  EXPECT_FALSE(varnel::FindXrayExecutable(paths_).has_value());
  EXPECT_FALSE(varnel::FindTun2SocksExecutable(paths_).has_value());
  EXPECT_EQ(varnel::FindWintunLibrary(paths_), fs::path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(AssetSearchTest, HitIsReportedWithTheQuotedPath) {
  paths_.cwd = dir_.path() / "we \"quote\" \\ here";
  Touch(paths_.cwd / "xray.exe");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(varnel::FindXrayExecutable(paths_).has_value());
  std::string expected = "VpnService: using xray at \"";
  for (char c : (paths_.cwd / "xray.exe").string()) {
    if (c == '\\' || c == '"') expected += '\\';
    expected += c;
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expected + "\"\n");
}

TEST(QuotedPathTest, EscapesBackslashesAndQuotes) {
  EXPECT_EQ(varnel::QuotedPath(fs::path("a\\b\"c")), "\"a\\\\b\\\"c\"");
  EXPECT_EQ(varnel::QuotedPath(fs::path()), "\"\"");
}

TEST_F(AssetSearchTest, ConfigFileIsWrittenByteForByteUnderItsOwnFolder) {
  static const char kText[] = "{\r\n\"a\": \"\xc3\xa9\"\n}\0tail";
  const std::string text(kText, sizeof kText - 1);
  fs::path written;
  ASSERT_TRUE(varnel::WriteTunnelConfigFile(Os(), text, &written));
  EXPECT_EQ(written.parent_path(), paths_.temp / "strellan_vpn");
  EXPECT_TRUE(std::regex_match(written.filename().string(), std::regex(R"(vpn_config_\d{13,}\.json)")));
  std::ifstream in(written, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
}

// Names come from the clock's milliseconds: writes that share one never write over each
// other, and each is told to the journal before it lands.
TEST_F(AssetSearchTest, ConfigFilesWrittenInOneMillisecondEachGetTheirOwn) {
  std::set<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    fs::path written;
    fs::path told;
    ASSERT_TRUE(varnel::WriteTunnelConfigFile(Os(), std::to_string(i), &written, [&](const fs::path& f) { told = f; }));
    EXPECT_EQ(told, written);  // the name that landed was the last one told
    std::ifstream in(written, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), std::to_string(i));
    files.insert(written);
  }
  EXPECT_EQ(files.size(), 8u);
}

// The configuration carries credentials, and the service's temporary folder is open to
// every user: the folder is private, and one somebody else prepared is not used.
TEST_F(AssetSearchTest, ConfigFolderIsPrivateAndNeverSomebodyElses) {
  fs::create_directories(paths_.temp);
  const fs::path folder = paths_.temp / "strellan_vpn";
  const auto private_mode = [&] { return fs::status(folder).permissions() & fs::perms::all; };
  fs::path written;

  // A link placed where the folder goes is removed, not followed.
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, folder);
  ASSERT_TRUE(varnel::WriteTunnelConfigFile(Os(), "{}", &written));
  EXPECT_FALSE(fs::is_symlink(folder));
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_EQ(private_mode(), fs::perms::owner_all);

  // Our own folder left open by an earlier build is made private again.
  fs::permissions(folder, fs::perms::all);
  ASSERT_TRUE(varnel::WriteTunnelConfigFile(Os(), "{}", &written));
  EXPECT_EQ(private_mode(), fs::perms::owner_all);

  // One owned by another account is refused (only root can make one here).
  if (geteuid() == 0) {
    ASSERT_EQ(chown(folder.c_str(), 12345, 12345), 0);
    EXPECT_FALSE(varnel::WriteTunnelConfigFile(Os(), "{}", &written));
  }

  // Where the machine refuses the folder (Windows: another account owns it).
  paths_.refuse_private_directory = true;
  EXPECT_FALSE(varnel::WriteTunnelConfigFile(Os(), "{}", &written));
}

TEST_F(AssetSearchTest, ConfigFileFailuresReturnFalse) {
  fs::path written;
  paths_.temp = fs::path();
  EXPECT_FALSE(varnel::WriteTunnelConfigFile(Os(), "{}", &written));
  // A plain file where the folder must go: creating it raises inside, never outside.
  paths_.temp = dir_.path() / "blocked";
  std::ofstream(dir_.path() / "blocked") << "file";
  EXPECT_FALSE(varnel::WriteTunnelConfigFile(Os(), "{}", &written));
}

}  // namespace
