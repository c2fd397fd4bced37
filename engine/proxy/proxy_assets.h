#pragma once
// Where proxy mode finds xray.exe and Xray's routing databases, and where it writes the
// configuration it hands to Xray. Nothing here throws.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/system_os.h"

namespace varnel {

// In search order; the roaming-data, program-files and executable-folder entries only
// when those folders are known.
std::vector<std::filesystem::path> ProxyXrayCandidates(os::Paths& paths);
// The first candidate that is a regular file; reports the hit on standard error
// ("Found Xray executable: ...").
std::optional<std::filesystem::path> FindProxyXrayExecutable(os::Paths& paths);
// The folder that holds geoip.dat: xray.exe's own first.
std::optional<std::filesystem::path> FindXrayAssetDirectory(os::Paths& paths, const std::filesystem::path& xray);
// A new file "xray_config_<ms>.json" under "<temp>\strellan" (a folder only the system,
// the administrators and the running account may open), created exclusively: the
// number goes up while a file of that name exists, so two writers in the same
// millisecond never share one. False, with a line on standard error for a folder
// error, when it cannot be written.
bool WriteProxyConfigFile(const os::Os& system, const std::string& text, std::filesystem::path* out_path);

}  // namespace varnel
