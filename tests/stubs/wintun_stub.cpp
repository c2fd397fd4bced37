// Stand-in for wintun.dll with the three entry points the engine calls. Adapters live
// in this process only; WINTUN_STUB_FAIL_CREATE=<error> makes creation fail with that
// last-error code.
#include <windows.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>

namespace {

struct StubAdapter {
  std::wstring name;
};

std::mutex g_mutex;
std::set<std::wstring> g_created;

}  // namespace

extern "C" {

__declspec(dllexport) void* WINAPI WintunCreateAdapter(const wchar_t* name, const wchar_t* tunnel_type,
                                                       const GUID* requested_guid) {
  char fail[16] = {};
  if (GetEnvironmentVariableA("WINTUN_STUB_FAIL_CREATE", fail, sizeof fail) > 0) {
    SetLastError(static_cast<DWORD>(std::strtoul(fail, nullptr, 10)));
    return nullptr;
  }
  if (name == nullptr || tunnel_type == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_mutex);
  g_created.insert(name);
  return new StubAdapter{name};
}

__declspec(dllexport) void* WINAPI WintunOpenAdapter(const wchar_t* name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (name == nullptr || g_created.count(name) == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return nullptr;
  }
  return new StubAdapter{name};
}

__declspec(dllexport) void WINAPI WintunCloseAdapter(void* adapter) {
  delete static_cast<StubAdapter*>(adapter);
}

}  // extern "C"
