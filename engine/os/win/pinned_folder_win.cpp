#include "engine/os/win/pinned_folder.h"

#include <windows.h>

#include <algorithm>
#include <cwctype>
#include <string>

#include "engine/os/win/win_os.h"

namespace fs = std::filesystem;

namespace varnel::os::win {
namespace {

std::wstring Lower(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return std::towlower(c); });
  return text;
}

// True when `path` is `root` or lies below it, compared without regard to case.
bool Within(const fs::path& path, const fs::path& root) {
  const std::wstring p = Lower(path.lexically_normal().wstring());
  std::wstring r = Lower(root.lexically_normal().wstring());
  if (!r.empty() && r.back() == L'\\') r.pop_back();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == L'\\');
}

}  // namespace

PinnedFolder::PinnedFolder(const fs::path& folder) {
  if (!folder.is_absolute()) return;
  const fs::path machine = WinPaths().ProgramData();
  fs::path level = folder.root_path();
  std::vector<fs::path> levels{level};
  for (const fs::path& part : folder.relative_path()) {
    if (part.empty()) continue;
    if (part == L"..") return;  // would climb out of a level already held
    level /= part;
    levels.push_back(level);
  }
  for (const fs::path& each : levels) {
    // Above the machine's data folder the levels are the system's and the administrators'
    // (no user can rename them); elsewhere only the folder itself is held.
    const bool ours = Within(each, machine) && each.lexically_normal() != machine.lexically_normal();
    if (!ours && each != levels.back()) continue;
    // The link itself is opened, never followed. Without a data right the system would not
    // record the sharing, and no delete sharing is what keeps the level in place.
    UniqueHandle handle(CreateFileW(each.c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                                    nullptr));
    if (!handle.valid()) return;
    FILE_BASIC_INFO info{};
    if (!GetFileInformationByHandleEx(handle.get(), FileBasicInfo, &info, sizeof info)) return;
    if ((info.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return;
    const bool link = (info.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (link && (ours || each == levels.back())) return;
    levels_.push_back(std::move(handle));
  }
  ok_ = true;
}

}  // namespace varnel::os::win
