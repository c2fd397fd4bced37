// The machine's folders under ProgramData: the system's and the administrators' alone.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "engine/os/win/local_memory.h"
#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace fs = std::filesystem;

namespace varnel::os::win {
namespace {

// Protected: nothing inherited from ProgramData, where every user may create; what is
// made inside inherits this.
constexpr wchar_t kMachineSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// The system, the administrators, or this process's own account (the service's is the
// system; an elevated application's is its administrator, whose unelevated programs
// Windows does not count as a boundary).
bool OwnerIsMachine(const fs::path& path) {
  std::vector<unsigned char> self = CurrentUserSid();
  return !self.empty() && OwnedByUs(path, self.data());
}

}  // namespace

Paths::MachineFolder WinPaths::EnsureMachineFolder(const fs::path& dir) {
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMachineSddl, SDDL_REVISION_1, &raw, nullptr)) {
    return MachineFolder::kUnavailable;
  }
  LocalMemory descriptor(raw);
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.get(), FALSE};
  if (CreateDirectoryW(dir.c_str(), &attributes)) return MachineFolder::kReady;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return MachineFolder::kUnavailable;

  const DWORD kind = GetFileAttributesW(dir.c_str());
  const bool folder = kind != INVALID_FILE_ATTRIBUTES && (kind & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                      (kind & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
  if (folder && OwnerIsMachine(dir)) {
    // Ours; its access list may have come from an older build or from ProgramData's
    // inheritance: theirs alone again.
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) {
      return MachineFolder::kUnavailable;
    }
    std::wstring name = dir.wstring();
    return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 dacl, nullptr) == ERROR_SUCCESS
               ? MachineFolder::kReady
               : MachineFolder::kUnavailable;
  }
  // Someone else's folder, or a link: renamed as itself (MoveFileEx moves a junction,
  // not what it points to), then ours made in its place.
  for (int n = 1; n < 1000; ++n) {
    const std::wstring aside = dir.wstring() + L".untrusted-" + std::to_wstring(n);
    if (MoveFileExW(dir.c_str(), aside.c_str(), 0)) {
      return CreateDirectoryW(dir.c_str(), &attributes) ? MachineFolder::kMovedAside : MachineFolder::kUnavailable;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_FILE_EXISTS) break;
  }
  return MachineFolder::kUnavailable;
}

bool WinPaths::MachineOwned(const fs::path& path) {
  const DWORD kind = GetFileAttributesW(path.c_str());
  if (kind == INVALID_FILE_ATTRIBUTES || (kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return false;
  return OwnerIsMachine(path);
}

}  // namespace varnel::os::win
