/*
 * Makes the write-restricted primary token that the header declares. It opens this process's token
 * and allocates the SIDs it needs. It then derives a restricted token that has its privileges
 * dropped and restricts writes to the write-restricted SID and Everyone. Last, it replaces that
 * token's default access list. Every failure stores GetLastError in *error and returns an empty
 * handle, and UniqueSid frees each allocated SID on any return.
 */
#include "engine/os/win/restricted_token.h"

#include <memory>
#include <vector>

namespace varnel::os::win {
namespace {

struct SidFree {
  void operator()(void* sid) const { FreeSid(sid); }
};
using UniqueSid = std::unique_ptr<void, SidFree>;

// `count` is how many subauthorities are used, so `second` is ignored when it is 1. The
// administrators SID uses 2: the builtin domain, then the admins alias.
UniqueSid NtSid(DWORD first, DWORD second, BYTE count) {
  SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&nt, count, first, second, 0, 0, 0, 0, 0, 0, &sid)) return nullptr;
  return UniqueSid(sid);
}

UniqueSid EveryoneSid() {
  SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
  PSID sid = nullptr;
  if (!AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &sid)) return nullptr;
  return UniqueSid(sid);
}

// SYSTEM, the administrators and the write-restricted SID, each with full access.
bool SetDefaultDacl(HANDLE token, PSID system, PSID administrators, PSID write_restricted) {
  // An ACL header, plus three ACEs without their trailing SidStart DWORD, because each SID is
  // copied over that spot, plus the three SID lengths.
  const DWORD size = sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + GetLengthSid(system) +
                     GetLengthSid(administrators) + GetLengthSid(write_restricted);
  std::vector<unsigned char> buffer(size);
  ACL* acl = reinterpret_cast<ACL*>(buffer.data());
  if (!InitializeAcl(acl, size, ACL_REVISION)) return false;
  for (PSID sid : {system, administrators, write_restricted}) {
    if (!AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid)) return false;
  }
  TOKEN_DEFAULT_DACL dacl{acl};
  return SetTokenInformation(token, TokenDefaultDacl, &dacl, sizeof dacl) != FALSE;
}

}  // namespace

UniqueHandle MakeWriteRestrictedToken(DWORD* error) {
  HANDLE own_raw = nullptr;
  // The restricted token gets these same rights. TOKEN_ADJUST_DEFAULT lets its default access list
  // be set below, and TOKEN_ASSIGN_PRIMARY lets it start a process.
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT, &own_raw)) {
    *error = GetLastError();
    return UniqueHandle();
  }
  const UniqueHandle own(own_raw);
  const UniqueSid write_restricted = NtSid(SECURITY_WRITE_RESTRICTED_CODE_RID, 0, 1);
  const UniqueSid system = NtSid(SECURITY_LOCAL_SYSTEM_RID, 0, 1);
  const UniqueSid administrators = NtSid(SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 2);
  const UniqueSid everyone = EveryoneSid();
  if (!write_restricted || !system || !administrators || !everyone) {
    *error = GetLastError();
    return UniqueHandle();
  }
  // The list a restricted service gets: a write must be open to everyone anyway.
  SID_AND_ATTRIBUTES restricting[] = {{write_restricted.get(), 0}, {everyone.get(), 0}};
  HANDLE restricted_raw = nullptr;
  // DISABLE_MAX_PRIVILEGE drops every privilege except SeChangeNotifyPrivilege. The 2 is the
  // length of `restricting`.
  if (!CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE | WRITE_RESTRICTED, 0, nullptr, 0, nullptr, 2,
                             restricting, &restricted_raw)) {
    *error = GetLastError();
    return UniqueHandle();
  }
  UniqueHandle restricted(restricted_raw);
  // Without this, the child's new objects would keep the inherited default list, and the child
  // might be unable to write to them again.
  if (!SetDefaultDacl(restricted.get(), system.get(), administrators.get(), write_restricted.get())) {
    *error = GetLastError();
    return UniqueHandle();
  }
  return restricted;
}

}  // namespace varnel::os::win
