#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace varnel::os {

// Small whole files the engine keeps between runs of the program. Every operation first
// takes hold of each level of the file's folder without following a link (and works
// relative to what it holds), so a link or junction swapped in anywhere on the way is
// refused, never followed.
class StateFiles {
 public:
  virtual ~StateFiles() = default;
  // Absent when the file does not exist or cannot be read. A link in its place is not
  // followed.
  virtual std::optional<std::string> Read(const std::filesystem::path& file) = 0;
  // Replaces the content in one step: a crash leaves the old text or the new, never a
  // mix. The file takes its folder's permissions.
  virtual bool Replace(const std::filesystem::path& file, const std::string& text) = 0;
  // Creates the file with `text` only when no file of that name exists; false when one
  // does or it cannot be written (then nothing of it is left).
  virtual bool CreateNew(const std::filesystem::path& file, const std::string& text) = 0;
  // True when the file is gone, also when there was none.
  virtual bool Remove(const std::filesystem::path& file) = 0;
  // Renames `file` to `aside` in the same folder; false when `aside` exists, lies in
  // another folder, or the file cannot be moved. A link in the file's place is moved as itself, never followed.
  virtual bool MoveAside(const std::filesystem::path& file, const std::filesystem::path& aside) = 0;
};

}  // namespace varnel::os
