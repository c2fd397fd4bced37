#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace varnel::os {

// Where the process is and where it may write.
class Paths {
 public:
  virtual ~Paths() = default;
  // Empty when it cannot be read.
  virtual std::filesystem::path CurrentDirectory() = 0;
  // Folder of the running executable (not of a loaded library). `ansi` chooses the
  // narrow module-name call; absent when the module name cannot be read.
  virtual std::optional<std::filesystem::path> ExecutableDirectory(bool ansi) = 0;
  // Empty when there is none.
  virtual std::filesystem::path TempDirectory() = 0;
  // Root of machine-wide program data ("C:\ProgramData" on Windows).
  virtual std::filesystem::path ProgramData() = 0;
  // The path as command lines need it: narrow, in the system ANSI code page.
  virtual std::string ToAnsi(const std::filesystem::path& path) = 0;
};

}  // namespace varnel::os
