#include "engine/support/machine_folders.h"

#include <mutex>
#include <set>
#include <system_error>

#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"

namespace fs = std::filesystem;

namespace varnel {

std::optional<fs::path> EnsureVarnelFolder(os::Paths& paths, const std::string& name,
                                           std::vector<fs::path>* moved_aside) {
  if (!paths.RunsElevated()) return std::nullopt;
  const fs::path root = paths.ProgramData();
  if (root.empty() || !root.is_absolute()) return std::nullopt;
  const fs::path varnel = root / "Varnel";
  // Made or repaired once per process (the repair rewrites the access list down the
  // tree); afterwards only its owner and kind are checked again, which nobody but the
  // system and the administrators can have changed unless the folder went meanwhile.
  static std::mutex* const mutex = new std::mutex();
  static std::set<fs::path>* const ready = new std::set<fs::path>();
  std::lock_guard<std::mutex> lock(*mutex);
  for (const fs::path& level : {varnel, varnel / name}) {
    if (ready->count(level) != 0 && paths.MachineOwned(level)) continue;
    switch (paths.EnsureMachineFolder(level)) {
      case os::Paths::MachineFolder::kReady:
        break;
      case os::Paths::MachineFolder::kMovedAside:
        if (moved_aside != nullptr) moved_aside->push_back(level);
        break;
      case os::Paths::MachineFolder::kUnavailable:
        ready->erase(level);
        return std::nullopt;
    }
    ready->insert(level);
  }
  return varnel / name;
}

fs::path ConfigFolderPath(os::Paths& paths, const std::string& temp_name) {
  if (paths.RunsElevated()) {
    const fs::path root = paths.ProgramData();
    return root.empty() || !root.is_absolute() ? fs::path() : root / "Varnel" / temp_name;
  }
  const fs::path temp = paths.TempDirectory();
  return temp.empty() ? fs::path() : temp / temp_name;
}

fs::path ConfigFolder(os::Paths& paths, const std::string& temp_name) {
  if (paths.RunsElevated()) {
    std::vector<fs::path> moved;
    const std::optional<fs::path> folder = EnsureVarnelFolder(paths, temp_name, &moved);
    for (const fs::path& level : moved) {
      TunnelLog("machine-folder: " + PathUtf8(level) + " was not the system's; moved aside");
    }
    return folder.value_or(fs::path());
  }
  const fs::path folder = ConfigFolderPath(paths, temp_name);
  if (folder.empty()) return fs::path();
  std::error_code ec;
  fs::create_directories(folder.parent_path(), ec);
  // The configuration carries the user's credentials.
  return paths.MakePrivateDirectory(folder) ? folder : fs::path();
}

}  // namespace varnel
