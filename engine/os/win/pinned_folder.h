#pragma once
#include <filesystem>
#include <vector>

#include "engine/os/win/unique_handle.h"

namespace varnel::os::win {

// The levels of a folder's path that are ours, held open without delete sharing while a
// file in it is opened, replaced, moved or deleted: none can be renamed, removed or
// swapped for a link meanwhile, so the path names the folders that were checked. Below
// the machine's data folder that is every level from ProgramData\Varnel down (the ones
// above are the system's), and a level that is a link or junction is refused; elsewhere
// it is the folder itself, refused when it is a link.
class PinnedFolder {
 public:
  explicit PinnedFolder(const std::filesystem::path& folder);
  bool ok() const { return ok_; }

 private:
  std::vector<UniqueHandle> levels_;
  bool ok_ = false;
};

}  // namespace varnel::os::win
