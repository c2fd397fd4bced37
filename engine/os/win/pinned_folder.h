#pragma once
#include <filesystem>
#include <vector>

#include "engine/os/win/unique_handle.h"

namespace varnel::os::win {

// Every level of a folder's path, held open without delete sharing while a file in it
// is opened, replaced, moved or deleted: no level can be renamed, removed or swapped for
// a link meanwhile, so the path names the folders that were checked. A level that is a
// link or junction is refused below the machine's data folder (where every level is
// ours), and at the folder itself elsewhere.
class PinnedFolder {
 public:
  explicit PinnedFolder(const std::filesystem::path& folder);
  bool ok() const { return ok_; }

 private:
  std::vector<UniqueHandle> levels_;
  bool ok_ = false;
};

}  // namespace varnel::os::win
