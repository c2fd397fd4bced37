/*
 * Reads and writes small state files, each directly inside one parent folder, without following a
 * link. Every method first builds a PinnedFolder on the parent, gives up when it is not ok, and
 * keeps it in scope until it returns. Every open or create passes FILE_FLAG_OPEN_REPARSE_POINT.
 * Replace writes a sibling .new file, flushes it and renames it over the target with
 * write-through, so the target holds either the old or the new text. Remove treats an already
 * missing file as done, and MoveAside renames only within the same folder.
 */
#include <windows.h>

#include "engine/os/win/pinned_folder.h"
#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"

namespace fs = std::filesystem;

namespace varnel::os::win {
namespace {

// Read refuses files above 1 << 20 bytes, 1 MiB, so a whole file is taken in one ReadFile.
constexpr DWORD kMaxBytes = 1 << 20;

}  // namespace

std::optional<std::string> WinStateFiles::Read(const fs::path& file) {
  const PinnedFolder folder(file.parent_path());
  if (!folder.ok()) return std::nullopt;
  // The link itself is opened, never its target; then refused.
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(handle.get(), &info)) return std::nullopt;
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) return std::nullopt;
  // The high size word must be zero and the low one within kMaxBytes, so a 2 MiB file yields
  // nullopt; an empty file skips ReadFile and returns an empty string.
  if (info.nFileSizeHigh != 0 || info.nFileSizeLow > kMaxBytes) return std::nullopt;
  std::string text(info.nFileSizeLow, '\0');
  DWORD read = 0;
  if (!text.empty() && !ReadFile(handle.get(), text.data(), static_cast<DWORD>(text.size()), &read, nullptr)) {
    return std::nullopt;
  }
  // A short read trims the string to the bytes actually read.
  text.resize(read);
  return text;
}

bool WinStateFiles::Replace(const fs::path& file, const std::string& text) {
  const PinnedFolder folder(file.parent_path());
  if (!folder.ok()) return false;
  fs::path temp = file;
  temp += L".new";
  {
    // Share mode 0 keeps others out while writing, and CREATE_ALWAYS truncates a .new left behind
    // by an earlier failed call.
    UniqueHandle handle(CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle.valid()) return false;
    DWORD written = 0;
    // An empty text skips WriteFile and leaves written at 0, which still equals the size.
    const bool ok = (text.empty() || WriteFile(handle.get(), text.data(), static_cast<DWORD>(text.size()),
                                               &written, nullptr)) &&
                    written == text.size() && FlushFileBuffers(handle.get());
    if (!ok) {
      // The handle is closed before DeleteFileW, since the file's own unshared open handle would
      // block its deletion.
      handle.reset();
      DeleteFileW(temp.c_str());
      return false;
    }
  }
  // The inner block has already closed the temp handle, which the rename needs; on failure the
  // temp is removed and the target keeps its old content.
  if (!MoveFileExW(temp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    DeleteFileW(temp.c_str());
    return false;
  }
  return true;
}

bool WinStateFiles::CreateNew(const fs::path& file, const std::string& text) {
  const PinnedFolder folder(file.parent_path());
  if (!folder.ok()) return false;
  // CREATE_NEW fails when the file already exists, so this never overwrites.
  UniqueHandle handle(CreateFileW(file.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!handle.valid()) return false;
  DWORD written = 0;
  if (!text.empty() &&
      (!WriteFile(handle.get(), text.data(), static_cast<DWORD>(text.size()), &written, nullptr) ||
       written != text.size())) {
    // A partly written file is closed and deleted, so a failed call leaves no file behind.
    handle.reset();
    DeleteFileW(file.c_str());
    return false;
  }
  return true;
}

bool WinStateFiles::MoveAside(const fs::path& file, const fs::path& aside) {
  // Both names must share a parent so the single PinnedFolder covers both ends of the rename.
  if (aside.parent_path() != file.parent_path()) return false;
  const PinnedFolder folder(file.parent_path());
  if (!folder.ok()) return false;
  // Without MOVEFILE_REPLACE_EXISTING an existing target is refused; a reparse point
  // is renamed itself.
  return MoveFileExW(file.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH) != 0;
}

bool WinStateFiles::Remove(const fs::path& file) {
  const PinnedFolder folder(file.parent_path());
  if (!folder.ok()) {
    // No folder, no file; a link in the way is refused.
    const DWORD attributes = GetFileAttributesW(file.parent_path().c_str());
    return attributes == INVALID_FILE_ATTRIBUTES &&
           (GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND);
  }
  // A missing file or path counts as removed, so repeated calls succeed.
  return DeleteFileW(file.c_str()) || GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
}

}  // namespace varnel::os::win
