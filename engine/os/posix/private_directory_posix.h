#pragma once
#include <filesystem>

namespace varnel::os::posix {

// The host build's form of Paths::MakePrivateDirectory: mode 0700, owned by us, not a
// link (a link in its place is removed, never followed).
bool MakePrivateDirectory(const std::filesystem::path& dir);

}  // namespace varnel::os::posix
