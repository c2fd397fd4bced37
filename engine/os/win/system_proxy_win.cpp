/*
 * Reads and writes the WinINet per-connection proxy settings of the LAN connection, and announces
 * changes. Query fetches flags, server, bypass list and auto-config URL in one call, converting
 * each returned wide string to UTF-8 and freeing it. QueryUiFlags fetches only the UI flags. Apply
 * sends the flags plus whichever string settings were given. NotifyChanged then broadcasts the
 * settings-changed and refresh options.
 */
#include <windows.h>
#include <wininet.h>

#include <string>
#include <vector>

#include "engine/os/win/win_os.h"

namespace varnel::os::win {
namespace {

std::wstring Wide(const std::string& text) {
  // Passing the explicit byte length means needed counts no terminator; the wstring supplies its
  // own.
  if (text.empty()) return std::wstring();
  const int needed = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  if (needed <= 0) return std::wstring();
  std::wstring out(static_cast<size_t>(needed), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), needed);
  return out;
}

std::string Narrow(const wchar_t* text) {
  if (text == nullptr || *text == L'\0') return std::string();
  // With length -1 the count includes the terminator, so needed of 1 means empty and the result is
  // cut back by one: for L"ab" needed is 3 and the string keeps 2 bytes.
  const int needed = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (needed <= 1) return std::string();
  std::string out(static_cast<size_t>(needed), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), needed, nullptr, nullptr);
  out.resize(static_cast<size_t>(needed - 1));
  return out;
}

// Takes a string option WinINet allocated for the caller.
std::string TakeText(LPWSTR text) {
  std::string out = Narrow(text);
  // WinINet allocated the string for the caller, so it is released here with GlobalFree after
  // conversion; a null option is simply skipped.
  if (text != nullptr) GlobalFree(text);
  return out;
}

}  // namespace

std::optional<ProxySettings> WinSystemProxy::Query() {
  INTERNET_PER_CONN_OPTIONW options[4] = {};
  options[0].dwOption = INTERNET_PER_CONN_FLAGS;
  options[1].dwOption = INTERNET_PER_CONN_PROXY_SERVER;
  options[2].dwOption = INTERNET_PER_CONN_PROXY_BYPASS;
  options[3].dwOption = INTERNET_PER_CONN_AUTOCONFIG_URL;
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;  // the LAN connection
  list.dwOptionCount = 4;
  list.pOptions = options;
  DWORD size = sizeof list;
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return std::nullopt;
  ProxySettings settings;
  // Each string option is converted and freed, including an empty or null one, so nothing WinINet
  // returned is kept.
  settings.flags = options[0].Value.dwValue;
  settings.server = TakeText(options[1].Value.pszValue);
  settings.bypass = TakeText(options[2].Value.pszValue);
  settings.auto_config_url = TakeText(options[3].Value.pszValue);
  return settings;
}

std::optional<std::uint32_t> WinSystemProxy::QueryUiFlags() {
  INTERNET_PER_CONN_OPTIONW option = {};
  option.dwOption = INTERNET_PER_CONN_FLAGS_UI;
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;  // the LAN connection
  list.dwOptionCount = 1;
  list.pOptions = &option;
  DWORD size = sizeof list;
  if (!InternetQueryOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, &size)) return std::nullopt;
  // Only the one requested option is filled, so the DWORD is read directly.
  return option.Value.dwValue;
}

bool WinSystemProxy::Apply(std::uint32_t flags, const std::optional<std::string>& server,
                           const std::optional<std::string>& bypass,
                           const std::optional<std::string>& auto_config_url) {
  // Kept alive until the call: the options point into them.
  std::wstring texts[3];
  std::vector<INTERNET_PER_CONN_OPTIONW> options;
  INTERNET_PER_CONN_OPTIONW flag_option = {};
  flag_option.dwOption = INTERNET_PER_CONN_FLAGS;
  flag_option.Value.dwValue = flags;
  options.push_back(flag_option);
  // Each pair links an option id with the caller's optional; index i also selects texts[i], so
  // each converted string has its own slot.
  const std::pair<DWORD, const std::optional<std::string>*> strings[] = {
      {INTERNET_PER_CONN_PROXY_SERVER, &server},
      {INTERNET_PER_CONN_PROXY_BYPASS, &bypass},
      {INTERNET_PER_CONN_AUTOCONFIG_URL, &auto_config_url},
  };
  for (size_t i = 0; i < 3; ++i) {
    // A nullopt is not sent at all, while an empty string is sent as an empty value; with only
    // server given the list holds 2 options.
    if (!strings[i].second->has_value()) continue;
    texts[i] = Wide(**strings[i].second);
    INTERNET_PER_CONN_OPTIONW option = {};
    option.dwOption = strings[i].first;
    option.Value.pszValue = texts[i].data();
    options.push_back(option);
  }
  INTERNET_PER_CONN_OPTION_LISTW list = {};
  list.dwSize = sizeof list;
  list.pszConnection = nullptr;
  // The count follows the options actually collected, between 1 and 4.
  list.dwOptionCount = static_cast<DWORD>(options.size());
  list.pOptions = options.data();
  return InternetSetOptionW(nullptr, INTERNET_OPTION_PER_CONNECTION_OPTION, &list, sizeof list) != FALSE;
}

void WinSystemProxy::NotifyChanged() {
  // Settings-changed comes before refresh; neither result is checked.
  InternetSetOptionW(nullptr, INTERNET_OPTION_SETTINGS_CHANGED, nullptr, 0);
  InternetSetOptionW(nullptr, INTERNET_OPTION_REFRESH, nullptr, 0);
}

}  // namespace varnel::os::win
