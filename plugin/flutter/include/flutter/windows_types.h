#pragma once
// The Windows types of the window-procedure delegate. The host build has no
// <windows.h>: same shapes, our own names' stand-ins.
#ifdef _WIN32
#include <windows.h>
#else
#include <cstdint>
using HWND = struct HWND__*;
using UINT = unsigned int;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;
#endif
