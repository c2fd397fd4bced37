/*
 * Works out the folders the engine uses on Windows. The current and temp directories come from
 * std::filesystem, and an error becomes an empty path instead of an exception. The executable's
 * folder is the parent of this module's file name, and its narrow form is widened through the ANSI
 * code page. Shell folders come from SHGetFolderPathW. ProgramData is a fixed path. Failure gives
 * an empty path, or nullopt for the executable folder.
 */
#include <windows.h>
#include <shlobj.h>

#include <string>
#include <system_error>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace fs = std::filesystem;

namespace varnel::os::win {
namespace {

// Two passes: the first call only sizes, the second fills. Because the length is explicit, no
// terminator lands in the string. A failed sizing yields an empty string.
std::wstring AnsiToWide(const char* text, int length) {
  const int needed = MultiByteToWideChar(CP_ACP, 0, text, length, nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_ACP, 0, text, length, out.data(), needed);
  return out;
}

}  // namespace

fs::path WinPaths::CurrentDirectory() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path() : cwd;
}

std::optional<fs::path> WinPaths::ExecutableDirectory(bool ansi) {
  if (ansi) {
    char buffer[MAX_PATH] = {};
    const DWORD length = GetModuleFileNameA(nullptr, buffer, MAX_PATH);
    if (length == 0) return std::nullopt;
    return fs::path(AnsiToWide(buffer, static_cast<int>(length))).parent_path();
  }
  wchar_t buffer[MAX_PATH] = {};
  const DWORD length = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  if (length == 0) return std::nullopt;
  return fs::path(std::wstring(buffer, length)).parent_path();
}

fs::path WinPaths::TempDirectory() {
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  return ec ? fs::path() : temp;
}

fs::path WinPaths::ProgramData() { return fs::path(L"C:\\ProgramData"); }

namespace {

fs::path ShellFolder(int folder) {
  wchar_t buffer[MAX_PATH] = {};
  // SHGFP_TYPE_CURRENT asks for the folder's present location rather than its default one.
  if (FAILED(SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, buffer))) return fs::path();
  return fs::path(buffer);
}

}  // namespace

fs::path WinPaths::LocalAppData() { return ShellFolder(CSIDL_LOCAL_APPDATA); }
fs::path WinPaths::RoamingAppData() { return ShellFolder(CSIDL_APPDATA); }
fs::path WinPaths::ProgramFiles() { return ShellFolder(CSIDL_PROGRAM_FILES); }


}  // namespace varnel::os::win
