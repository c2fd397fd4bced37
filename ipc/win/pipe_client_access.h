#pragma once
// How every client opens the service's pipe.
#include <windows.h>

namespace varnel::ipc {

// Read, and write of data and attributes (byte read mode). Not GENERIC_WRITE: for a
// pipe it includes the right to create an instance, which the pipe grants no client.
constexpr DWORD kPipeClientAccess = GENERIC_READ | FILE_WRITE_DATA | FILE_WRITE_ATTRIBUTES;

// The server may learn who the client is, but may not act as the client.
constexpr DWORD kPipeClientQualityOfService = SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION;

}  // namespace varnel::ipc
