// The plugin platform on Windows.
#include <windows.h>
#include <shellapi.h>

#include <string>

#include "engine/os/win/win_process.h"
#include "plugin/core/plugin_platform.h"

namespace varnel::plugin {
namespace {

class WinPluginPlatform : public CommonPluginPlatform {
 public:
  bool IsProcessElevated() override { return os::win::ProcessIsElevated(); }

  bool RequestElevationRestart() override {
    wchar_t path[MAX_PATH] = {};
    // No module handle: the application's executable, not this library.
    if (GetModuleFileNameW(nullptr, path, MAX_PATH) == 0) return false;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.hwnd = nullptr;
    info.lpVerb = L"runas";
    info.lpFile = path;
    info.lpParameters = L"--elevated";
    // In the application's own folder: the elevated process must not start in a folder
    // the user chose (tools and libraries are looked up there).
    std::wstring folder(path);
    folder.resize(folder.find_last_of(L"\\/") == std::wstring::npos ? 0 : folder.find_last_of(L"\\/"));
    info.lpDirectory = folder.empty() ? nullptr : folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&info)) return false;  // also when the user declines the prompt
    if (info.hProcess != nullptr) CloseHandle(info.hProcess);
    PostQuitMessage(0);
    return true;
  }

  void DebugOutput(const std::string& text) override { OutputDebugStringA(text.c_str()); }

  std::uint32_t RegisterUiMessage(const std::string& name) override {
    return RegisterWindowMessageA(name.c_str());
  }

  bool PostToTopLevelWindow(void* view_window, std::uint32_t message) override {
    if (view_window == nullptr || message == 0) return false;
    // The view is a child window: the delegates see only the top-level window's messages.
    HWND top = GetAncestor(static_cast<HWND>(view_window), GA_ROOT);
    if (top == nullptr) return false;
    return PostMessageW(top, message, 0, 0) != 0;
  }
};

}  // namespace

PluginPlatform& SystemPluginPlatform() {
  static WinPluginPlatform* const platform = new WinPluginPlatform();
  return *platform;
}

}  // namespace varnel::plugin
