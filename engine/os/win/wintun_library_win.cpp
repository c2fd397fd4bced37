// The Wintun driver library, loaded by full path at run time.
#include <windows.h>

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <vector>

#include "engine/os/win/native_guid.h"
#include "engine/os/win/unique_handle.h"
#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

using CreateAdapterFn = void*(WINAPI*)(const wchar_t* name, const wchar_t* tunnel_type, const GUID* requested_guid);
using OpenAdapterFn = void*(WINAPI*)(const wchar_t* name);
using CloseAdapterFn = void(WINAPI*)(void* adapter);

// What the adapter calls report when no library is loaded.
constexpr DWORD kNotLoaded = ERROR_MOD_NOT_FOUND;


}  // namespace

// The entry points sit beside the module handle they come from. One reset of module_ frees the
// library and drops the pointers together.
struct WinWintunLibrary::Module {
  UniqueModule handle;
  CreateAdapterFn create = nullptr;
  OpenAdapterFn open = nullptr;
  CloseAdapterFn close = nullptr;
};

WinWintunLibrary::WinWintunLibrary() = default;

// Unload takes the exclusive lock, so destruction waits for any adapter call still holding the
// shared lock.
WinWintunLibrary::~WinWintunLibrary() { Unload(); }

WintunLibrary::Load WinWintunLibrary::LoadFrom(const std::filesystem::path& dll) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  // The exclusive lock keeps loads and unloads from racing. After a success a later call reports
  // kLoaded with error 0 and loads nothing, whatever path it names.
  if (module_ != nullptr) return {LoadResult::kLoaded, 0};
  // With LOAD_WITH_ALTERED_SEARCH_PATH a relative name is undefined behaviour and a bare
  // one would be searched for: only a full path is taken.
  if (!dll.is_absolute()) return {LoadResult::kLoadFailed, ERROR_INVALID_PARAMETER};
  std::filesystem::path native = dll;
  // Windows loader paths are expected with backslashes; make_preferred turns any forward slashes
  // into them.
  native.make_preferred();
  UniqueModule handle(LoadLibraryExW(native.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH));
  if (handle == nullptr) return {LoadResult::kLoadFailed, GetLastError()};
  // The exports are resolved into a local Module, and module_ is set only once all three are
  // found. Adapter calls therefore never see a half-filled module.
  auto module = std::make_unique<Module>();
  module->create = ResolveExport<CreateAdapterFn>(handle.get(), "WintunCreateAdapter");
  module->open = ResolveExport<OpenAdapterFn>(handle.get(), "WintunOpenAdapter");
  module->close = ResolveExport<CloseAdapterFn>(handle.get(), "WintunCloseAdapter");
  if (module->create == nullptr || module->open == nullptr || module->close == nullptr) {
    return {LoadResult::kMissingExports, 0};  // `handle` frees the library
  }
  module->handle = std::move(handle);
  module_ = std::move(module);
  return {LoadResult::kLoaded, 0};
}

void WinWintunLibrary::Unload() {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  module_.reset();
}

void* WinWintunLibrary::OpenAdapter(const std::string& name, std::uint32_t* error) {
  // The name is converted before the lock is taken, so the conversion does not hold it.
  const std::vector<wchar_t> wide_name = Utf8ToWideBuffer(name);
  // Shared: calls run side by side, and the library cannot be freed under one.
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (module_ == nullptr) {
    if (error != nullptr) *error = kNotLoaded;
    return nullptr;
  }
  void* adapter = module_->open(wide_name.data());
  // The error is read right after the library call, on the same thread that made it.
  if (adapter == nullptr && error != nullptr) *error = GetLastError();
  return adapter;
}

void* WinWintunLibrary::CreateAdapter(const std::string& name, const std::string& tunnel_type, const Guid& requested,
                                      std::uint32_t* error) {
  const std::vector<wchar_t> wide_name = Utf8ToWideBuffer(name);
  const std::vector<wchar_t> wide_type = Utf8ToWideBuffer(tunnel_type);
  const GUID guid = ToNativeGuid(requested);
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (module_ == nullptr) {
    if (error != nullptr) *error = kNotLoaded;
    return nullptr;
  }
  void* adapter = module_->create(wide_name.data(), wide_type.data(), &guid);
  if (adapter == nullptr && error != nullptr) *error = GetLastError();
  return adapter;
}

void WinWintunLibrary::CloseAdapter(void* adapter) {
  // A null handle is ignored. With no library loaded nothing is called, since the close function
  // went away with the module.
  if (adapter == nullptr) return;
  std::shared_lock<std::shared_mutex> lock(mutex_);
  if (module_ != nullptr) module_->close(adapter);
}

}  // namespace varnel::os::win
