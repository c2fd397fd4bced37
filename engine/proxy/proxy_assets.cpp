/*
 * Searches fixed folders for xray.exe and its geoip.dat folder, and writes each proxy
 * configuration to a new file. The candidate list is in priority order, and FirstRegularFile picks
 * the first one that is a regular file. When TrustsOnlyOwnFolders holds, some candidates are
 * dropped: the working directory, its parent and the roaming and Program Files entries. Only the
 * executable directory's candidates then remain. Configuration files get millisecond-stamped
 * names, created only where no file exists yet.
 */
#include "engine/proxy/proxy_assets.h"

#include <chrono>
#include <iostream>
#include <system_error>

#include "engine/support/asset_search.h"
#include "engine/support/machine_folders.h"
#include "engine/support/string_util.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

bool Exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

std::vector<fs::path> ProxyXrayCandidates(os::Paths& paths) {
  std::vector<fs::path> out;
  // The working-directory candidates are listed first, so when allowed they win over the
  // executable directory's.
  if (!TrustsOnlyOwnFolders(paths)) {
    const fs::path w = paths.CurrentDirectory();
    const fs::path u = w.parent_path();
    out = {
        w / "xray.exe", w / "xray" / "xray.exe", w / "windows" / "xray" / "xray.exe",
        w / "example" / "windows" / "xray" / "xray.exe", u / "xray.exe", u / "xray" / "xray.exe",
        u / "windows" / "xray" / "xray.exe",
    };
    const fs::path roaming = paths.RoamingAppData();
    if (!roaming.empty()) out.push_back(roaming / "strellan" / "xray.exe");
    const fs::path program_files = paths.ProgramFiles();
    if (!program_files.empty()) out.push_back(program_files / "Xray" / "xray.exe");
  }
  if (const std::optional<fs::path> e = paths.ExecutableDirectory(true)) {
    const fs::path assets = *e / "data" / "flutter_assets";
    for (const fs::path& candidate :
         {*e / "xray.exe", *e / "xray" / "xray.exe", assets / "xray.exe", assets / "xray" / "xray.exe",
          assets / "assets" / "xray.exe", assets / "assets" / "xray" / "xray.exe",
          assets / "windows" / "xray" / "xray.exe", assets / "windows" / "runner" / "xray" / "xray.exe",
          *e / "windows" / "xray" / "xray.exe"}) {
      out.push_back(candidate);
    }
  }
  return out;
}

std::optional<fs::path> FindProxyXrayExecutable(os::Paths& paths) {
  std::optional<fs::path> found = FirstRegularFile(ProxyXrayCandidates(paths));
  if (found) std::cerr << "Found Xray executable: " << QuotedPath(*found) << std::endl;
  return found;
}

std::optional<fs::path> FindXrayAssetDirectory(os::Paths& paths, const fs::path& xray) {
  // Xray's own folder is searched first, so geoip.dat next to the executable is preferred.
  std::vector<fs::path> folders = {xray.parent_path()};
  if (!TrustsOnlyOwnFolders(paths)) folders.push_back(paths.CurrentDirectory());
  if (const std::optional<fs::path> e = paths.ExecutableDirectory(true)) {
    const fs::path g = *e / "data" / "flutter_assets";
    for (const fs::path& folder : {g, g / "assets", g / "xray", g / "assets" / "xray", g / "windows" / "xray"}) {
      folders.push_back(folder);
    }
  }
  for (const fs::path& folder : folders) {
    // Empty folder paths are skipped.
    if (!folder.empty() && Exists(folder / "geoip.dat")) return folder;
  }
  return std::nullopt;
}

bool WriteProxyConfigFile(const os::Os& system, const std::string& text, fs::path* out_path) {
  if (system.paths == nullptr || system.state_files == nullptr) return false;
  const fs::path folder = ConfigFolder(*system.paths, "strellan");
  if (folder.empty()) {
    std::cerr << "Error writing config file: no private folder for it" << std::endl;
    return false;
  }
  // The current time in milliseconds since the epoch seeds the file name.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Starting from stamp 1000 the names tried are xray_config_1000.json, then 1001, and so on, up
  // to 1000 names.
  for (long long stamp = now, tries = 0; tries < 1000; ++stamp, ++tries) {
    const fs::path file = folder / ("xray_config_" + std::to_string(stamp) + ".json");
    if (Exists(file)) continue;
    if (system.state_files->CreateNew(file, text)) {
      if (out_path != nullptr) *out_path = file;
      return true;
    }
    // The create failed with no file left behind, so it was not a name clash and another stamp
    // would not help.
    if (!Exists(file)) return false;  // not a name clash: the folder refuses us
  }
  return false;
}

}  // namespace varnel
