#pragma once
// One ReadFile or WriteFile call on a pipe handle, the way ByteStream asks for it.
#include <windows.h>

#include <cstdint>

namespace varnel::ipc::win {

// On failure *error holds the system error code.
inline bool ReadHandle(HANDLE handle, void* buffer, std::uint32_t count, std::uint32_t* got, DWORD* error) {
  DWORD read = 0;
  const BOOL ok = ReadFile(handle, buffer, count, &read, nullptr);
  if (!ok) *error = GetLastError();
  *got = read;
  return ok != FALSE;
}

inline bool WriteHandle(HANDLE handle, const void* buffer, std::uint32_t count, std::uint32_t* written,
                        DWORD* error) {
  DWORD accepted = 0;
  const BOOL ok = WriteFile(handle, buffer, count, &accepted, nullptr);
  if (!ok) *error = GetLastError();
  *written = accepted;
  return ok != FALSE;
}

}  // namespace varnel::ipc::win
