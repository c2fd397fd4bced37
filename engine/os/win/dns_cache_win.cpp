#include <windows.h>

#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"

namespace varnel::os::win {
namespace {

// The resolver library's export; not in its import library, so looked up by name.
using FlushFunction = BOOL(WINAPI*)();

}  // namespace

bool WinDnsCache::FlushResolverCache() {
  // Only the system's own copy: never one planted beside the program.
  const UniqueModule library(LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!library) return false;
  const auto flush = ResolveExport<FlushFunction>(library.get(), "DnsFlushResolverCache");
  if (flush == nullptr) return false;
  return flush() != FALSE;
}

}  // namespace varnel::os::win
