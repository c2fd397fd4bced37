#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

namespace varnel::os {

// An open append-only text stream; closed when destroyed.
class AppendStream {
 public:
  virtual ~AppendStream() = default;
  // Text mode: each "\n" lands as the platform's line end.
  virtual void Write(std::string_view text) = 0;
  virtual void Flush() = 0;
};

// The file calls of the shared log. Every result the log may ignore is not reported.
class LogFiles {
 public:
  virtual ~LogFiles() = default;
  virtual void CreateDirectoryOnce(const std::filesystem::path& dir) = 0;
  // Full 64-bit size; absent when the attributes cannot be read.
  virtual std::optional<std::uint64_t> FileSize(const std::filesystem::path& file) = 0;
  virtual void DeleteFileAt(const std::filesystem::path& file) = 0;
  virtual void MoveFileTo(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Opens for appending with every kind of sharing allowed to other openers; null on failure.
  virtual std::unique_ptr<AppendStream> OpenAppendShared(const std::filesystem::path& file) = 0;
};

}  // namespace varnel::os
