#pragma once
// The host build's StateFiles: mode 0600, written to a neighbour and renamed over.
#include "engine/os/state_files.h"

namespace varnel::os::posix {

class PosixStateFiles : public StateFiles {
 public:
  std::optional<std::string> Read(const std::filesystem::path& file) override;
  bool Replace(const std::filesystem::path& file, const std::string& text) override;
  bool CreateNew(const std::filesystem::path& file, const std::string& text) override;
  bool Remove(const std::filesystem::path& file) override;
  bool MoveAside(const std::filesystem::path& file, const std::filesystem::path& aside) override;
};

}  // namespace varnel::os::posix
