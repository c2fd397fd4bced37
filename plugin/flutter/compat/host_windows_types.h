#pragma once
// The Windows types the embedding's interface speaks in, for the host build, which has
// no <windows.h>. Same shapes; never compiled for Windows.
#include <stdint.h>

typedef struct HWND__* HWND;
typedef struct HMONITOR__* HMONITOR;
typedef unsigned int UINT;
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
#ifdef __cplusplus
struct IDXGIAdapter;
#else
typedef struct IDXGIAdapter IDXGIAdapter;
#endif
