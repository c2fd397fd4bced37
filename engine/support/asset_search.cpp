/*
 * Finds the external files the tunnel needs and writes its configuration file. ReadRoots gathers
 * the current folder, its parent, the executable's folder and whether only the executable's
 * folders may be searched. ToolCandidates and WintunCandidates turn those roots into ordered path
 * lists, FirstRegularFile picks the first usable entry, and the Find functions chain these steps.
 * WriteTunnelConfigFile stands apart: it takes a fresh, clock-based file name in the configuration
 * folder.
 */
#include "engine/support/asset_search.h"

#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <system_error>

#include "engine/support/machine_folders.h"
#include "engine/support/string_util.h"

namespace fs = std::filesystem;

namespace varnel {
namespace {

struct SearchRoots {
  bool own_folders_only = false;
  fs::path cwd;
  fs::path parent;
  std::optional<fs::path> exe_dir;
};

SearchRoots ReadRoots(os::Paths& paths, bool ansi_module_name) {
  SearchRoots roots;
  roots.own_folders_only = TrustsOnlyOwnFolders(paths);
  roots.cwd = paths.CurrentDirectory();
  roots.parent = roots.cwd.parent_path();
  roots.exe_dir = paths.ExecutableDirectory(ansi_module_name);
  return roots;
}

std::optional<fs::path> FindTool(os::Paths& paths, const std::string& file_name, const char* label) {
  std::optional<fs::path> found = FirstRegularFile(ToolCandidates(paths, file_name));
  // Only a hit is logged; a miss returns nothing without a message.
  if (found) std::cerr << "VpnService: using " << label << " at " << QuotedPath(*found) << std::endl;
  return found;
}

}  // namespace

bool TrustsOnlyOwnFolders(os::Paths& paths) {
  if (!paths.RunsElevated()) return false;
  // The once_flag is static, so the message appears once per process however many searches run. A
  // non-elevated call returns before it reaches this point.
  static std::once_flag logged;
  std::call_once(logged, [] {
    std::cerr << "Elevated: xray.exe, tun2socks.exe and wintun.dll are looked for only in the executable's folders"
              << std::endl;
  });
  return true;
}

std::vector<fs::path> ToolCandidates(os::Paths& paths, const std::string& file_name) {
  const SearchRoots roots = ReadRoots(paths, /*ansi_module_name=*/true);
  std::vector<fs::path> out;
  // When elevated, the current-folder entries are left out and the list starts with the
  // executable's folders.
  if (!roots.own_folders_only) {
    out = {
        roots.cwd / file_name,
        roots.cwd / "xray" / file_name,
        roots.cwd / "windows" / "xray" / file_name,
        roots.parent / "xray" / file_name,
    };
  }
  // Without a known executable folder, the list holds only the current-folder entries, or nothing
  // at all when elevated.
  if (roots.exe_dir) {
    const fs::path& exe = *roots.exe_dir;
    const fs::path assets = exe / "data" / "flutter_assets";
    out.push_back(exe / file_name);
    out.push_back(exe / "xray" / file_name);
    out.push_back(assets / file_name);
    out.push_back(assets / "xray" / file_name);
    out.push_back(assets / "windows" / "xray" / file_name);
  }
  return out;
}

std::vector<fs::path> WintunCandidates(os::Paths& paths) {
  const SearchRoots roots = ReadRoots(paths, /*ansi_module_name=*/false);
  const char* const kName = "wintun.dll";
  std::vector<fs::path> out;
  if (!roots.own_folders_only) {
    // Unlike the tool lists, this tries the "xray" subfolder before the folder itself.
    out = {
        roots.cwd / "xray" / kName,
        roots.cwd / kName,
        roots.parent / "xray" / kName,
    };
  }
  if (roots.exe_dir) {
    const fs::path& exe = *roots.exe_dir;
    out.push_back(exe / "xray" / kName);
    out.push_back(exe / kName);
    out.push_back(exe / "data" / "flutter_assets" / "xray" / kName);
  }
  return out;
}

std::optional<fs::path> FirstRegularFile(const std::vector<fs::path>& candidates) {
  for (const fs::path& candidate : candidates) {
    // Access errors (a folder we may not list) mean "not here", never an exception.
    std::error_code ec;
    const fs::file_status status = fs::status(candidate, ec);
    // A path that exists but is a folder or another non-regular entry is also skipped, and the
    // search goes on.
    if (ec || !fs::exists(status)) continue;
    if (fs::is_regular_file(status)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> FindXrayExecutable(os::Paths& paths) {
  return FindTool(paths, "xray.exe", "xray");
}

std::optional<fs::path> FindTun2SocksExecutable(os::Paths& paths) {
  return FindTool(paths, "tun2socks.exe", "tun2socks");
}

fs::path FindWintunLibrary(os::Paths& paths) {
  return FirstRegularFile(WintunCandidates(paths)).value_or(fs::path());
}

bool WriteTunnelConfigFile(const os::Os& system, const std::string& text, fs::path* out_path,
                           const std::function<void(const fs::path&)>& before_write) {
  try {
    // If either OS part is missing there is nowhere to write, so the result is false.
    if (system.paths == nullptr || system.state_files == nullptr) return false;
    const fs::path folder = ConfigFolder(*system.paths, "strellan_vpn");
    if (folder.empty()) return false;
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // A name taken (two connects within a millisecond) moves on to the next; an existing
    // file is never written over.
    for (int taken = 0; taken < 16; ++taken) {
      // Names count up from the current millisecond: vpn_config_<millis>.json, then <millis+1>,
      // and so on for at most 16 tries.
      const fs::path file = folder / ("vpn_config_" + std::to_string(millis + taken) + ".json");
      // Set before each try, so after a failure it holds the last name tried. before_write
      // likewise hears every name tried, including those CreateNew then refuses.
      if (out_path != nullptr) *out_path = file;
      if (before_write) before_write(file);
      if (system.state_files->CreateNew(file, text)) return true;
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace varnel
