#pragma once
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/paths.h"
#include "engine/os/system_os.h"

namespace varnel {

// An elevated process (the service, an elevated application) looks for the programs
// and the library it loads only in its own executable's folders: the current folder,
// its parent and the per-user folders are anyone's. Says so on standard error once.
bool TrustsOnlyOwnFolders(os::Paths& paths);

// Candidate locations, in search order, for the tunnel's external files.
std::vector<std::filesystem::path> ToolCandidates(os::Paths& paths, const std::string& file_name);
std::vector<std::filesystem::path> WintunCandidates(os::Paths& paths);

// First candidate that is an existing regular file; a candidate that cannot be
// examined counts as missing.
std::optional<std::filesystem::path> FirstRegularFile(const std::vector<std::filesystem::path>& candidates);

// Each reports a hit on standard error ("VpnService: using xray at ...").
std::optional<std::filesystem::path> FindXrayExecutable(os::Paths& paths);
std::optional<std::filesystem::path> FindTun2SocksExecutable(os::Paths& paths);
// Empty when not found; silent.
std::filesystem::path FindWintunLibrary(os::Paths& paths);

// Writes the tunnel-mode configuration to a fresh file in its folder (ConfigFolder).
// `before_write` learns the file's name before anything is written (the journal, so a
// kill in between leaves no file nobody knows of). Never throws.
bool WriteTunnelConfigFile(const os::Os& system, const std::string& text, std::filesystem::path* out_path,
                           const std::function<void(const std::filesystem::path&)>& before_write = {});

}  // namespace varnel
