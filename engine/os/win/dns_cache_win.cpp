#include <windows.h>

#include <memory>
#include <type_traits>

#include "engine/os/win/win_os.h"

namespace varnel::os::win {
namespace {

// The resolver library's export; not in its import library, so looked up by name.
using FlushFunction = BOOL(WINAPI*)();

struct LibraryCloser {
  void operator()(HMODULE module) const { FreeLibrary(module); }
};

}  // namespace

bool WinDnsCache::FlushResolverCache() {
  // Only the system's own copy: never one planted beside the program.
  const std::unique_ptr<std::remove_pointer_t<HMODULE>, LibraryCloser> library(
      LoadLibraryExW(L"dnsapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32));
  if (!library) return false;
  const auto flush = reinterpret_cast<FlushFunction>(
      reinterpret_cast<void*>(GetProcAddress(library.get(), "DnsFlushResolverCache")));
  if (flush == nullptr) return false;
  return flush() != FALSE;
}

}  // namespace varnel::os::win
