// A folder only the system, the administrators and the running account may open.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/os/win/local_memory.h"
#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"

namespace fs = std::filesystem;

namespace varnel::os::win {
namespace {

// Protected: nothing inherited from the parent; what is made inside inherits this.
LocalMemory PrivateDescriptor(PSID user) {
  LPWSTR raw_text = nullptr;
  if (!ConvertSidToStringSidW(user, &raw_text)) return nullptr;
  const LocalMemory user_text(raw_text);
  const std::wstring sddl =
      L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::wstring(raw_text) + L")";
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
    return nullptr;
  }
  return LocalMemory(descriptor);
}

}  // namespace

// Owned by us, by the system or by the administrators: nobody else can have made it so.
bool OwnedByUs(const fs::path& dir, PSID user) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (GetNamedSecurityInfoW(dir.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                            nullptr, &raw) != ERROR_SUCCESS) {
    return false;
  }
  LocalMemory descriptor(raw);
  return owner != nullptr && (EqualSid(owner, user) || IsWellKnownSid(owner, WinLocalSystemSid) ||
                              IsWellKnownSid(owner, WinBuiltinAdministratorsSid));
}

std::vector<BYTE> CurrentUserSid() {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
  UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
  const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
  std::vector<BYTE> copy(GetLengthSid(sid));
  if (!CopySid(static_cast<DWORD>(copy.size()), copy.data(), sid)) return {};
  return copy;
}

bool WinPaths::MakePrivateDirectory(const fs::path& dir) {
  std::vector<BYTE> user = CurrentUserSid();
  if (user.empty()) return false;
  LocalMemory descriptor = PrivateDescriptor(user.data());
  if (!descriptor) return false;
  SECURITY_ATTRIBUTES attributes = {sizeof attributes, descriptor.get(), FALSE};
  if (CreateDirectoryW(dir.c_str(), &attributes)) return true;
  if (GetLastError() != ERROR_ALREADY_EXISTS) return false;

  const DWORD kind = GetFileAttributesW(dir.c_str());
  if (kind == INVALID_FILE_ATTRIBUTES || (kind & FILE_ATTRIBUTE_DIRECTORY) == 0) return false;
  if ((kind & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    // A link someone placed here: remove the link itself and make the folder afresh.
    if (!RemoveDirectoryW(dir.c_str())) return false;
    return CreateDirectoryW(dir.c_str(), &attributes) != FALSE;
  }
  if (!OwnedByUs(dir, user.data())) return false;
  // Ours, perhaps from a build that left it open: private again.
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  if (!GetSecurityDescriptorDacl(descriptor.get(), &present, &dacl, &defaulted) || !present) return false;
  std::wstring name = dir.wstring();
  return SetNamedSecurityInfoW(name.data(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                               dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace varnel::os::win
