#include "engine/support/machine_folders.h"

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
  for (const fs::path& level : {varnel, varnel / name}) {
    switch (paths.EnsureMachineFolder(level)) {
      case os::Paths::MachineFolder::kReady:
        break;
      case os::Paths::MachineFolder::kMovedAside:
        if (moved_aside != nullptr) moved_aside->push_back(level);
        break;
      case os::Paths::MachineFolder::kUnavailable:
        return std::nullopt;
    }
  }
  return varnel / name;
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
  const fs::path temp = paths.TempDirectory();
  if (temp.empty()) return fs::path();
  std::error_code ec;
  fs::create_directories(temp, ec);
  // The configuration carries the user's credentials.
  return paths.MakePrivateDirectory(temp / temp_name) ? temp / temp_name : fs::path();
}

}  // namespace varnel
