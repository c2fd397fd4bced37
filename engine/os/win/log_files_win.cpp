#include <windows.h>

#include <share.h>
#include <stdio.h>

#include "engine/os/win/pinned_folder.h"
#include "engine/os/win/win_os.h"

namespace fs = std::filesystem;

namespace varnel::os::win {
namespace {

class CrtAppendStream : public AppendStream {
 public:
  explicit CrtAppendStream(FILE* file) : file_(file) {}
  ~CrtAppendStream() override { fclose(file_); }
  void Write(std::string_view text) override { fwrite(text.data(), 1, text.size(), file_); }
  void Flush() override { fflush(file_); }

 private:
  FILE* file_;
};

}  // namespace

void WinLogFiles::CreateDirectoryOnce(const fs::path& dir) { CreateDirectoryW(dir.c_str(), nullptr); }

std::optional<std::uint64_t> WinLogFiles::FileSize(const fs::path& file) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void WinLogFiles::DeleteFileAt(const fs::path& file) {
  const PinnedFolder folder(file.parent_path());
  if (folder.ok()) DeleteFileW(file.c_str());
}

void WinLogFiles::MoveFileTo(const fs::path& from, const fs::path& to) {
  if (from.parent_path() != to.parent_path()) return;  // rotation stays in its folder
  const PinnedFolder folder(from.parent_path());
  if (folder.ok()) MoveFileW(from.c_str(), to.c_str());
}

std::unique_ptr<AppendStream> WinLogFiles::OpenAppendShared(const fs::path& file) {
  // Not held level by level: this runs for every line, and the caller has just checked
  // the folder's owner and kind; only the system and the administrators can change it.
  // Text mode turns "\n" into CRLF; _SH_DENYNO lets other processes append and rotate.
  FILE* handle = _wfsopen(file.c_str(), L"at", _SH_DENYNO);
  if (handle == nullptr) return nullptr;
  return std::make_unique<CrtAppendStream>(handle);
}

}  // namespace varnel::os::win
