#pragma once
#include <windows.h>

#include "engine/os/win/unique_handle.h"

namespace varnel::os::win {

// A primary token made from this process's own, as a restricted service gets it:
// write-restricted (a write must also be granted to everyone or to the write-restricted
// SID, so it reaches only what any user could write anyway) and without privileges, so
// no backup or restore right opens a way around an access list. Reads, the network and
// the handles a child inherits work as before.
// Objects the child makes are its own to use again (the default access list grants the
// write-restricted SID). Empty with `*error` set when it cannot be made.
UniqueHandle MakeWriteRestrictedToken(DWORD* error);

}  // namespace varnel::os::win
