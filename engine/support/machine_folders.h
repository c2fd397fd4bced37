#pragma once
// C:\ProgramData\Varnel and the folders in it that the service writes, reads back,
// replays and deletes from. Every user may create folders under ProgramData, so each
// level is made, or checked and repaired, as the system's and the administrators'
// alone before anything in it is touched; one that cannot be trusted is moved aside.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/paths.h"

namespace varnel {

// ProgramData\Varnel\<name>, ready; absent when it cannot be had, and always for an
// unelevated process (whatever it made there would be the user's). `moved_aside`
// receives each level that was renamed aside.
std::optional<std::filesystem::path> EnsureVarnelFolder(os::Paths& paths, const std::string& name,
                                                        std::vector<std::filesystem::path>* moved_aside);

// Where ConfigFolder puts them, without making anything; empty when unknown.
std::filesystem::path ConfigFolderPath(os::Paths& paths, const std::string& temp_name);

// The folder for the configuration files Xray is started with: the machine's own for an
// elevated process (the system's temporary folder lets any user create the name first),
// else `temp_name` in the user's private temporary folder. Empty when none can be had.
std::filesystem::path ConfigFolder(os::Paths& paths, const std::string& temp_name);

}  // namespace varnel
