#include <windows.h>

#include <limits>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

// The 64-bit view even from a 32-bit build: the product's keys live there.
constexpr REGSAM kView = KEY_WOW64_64KEY;
// Windows keeps key names to 255 characters; the buffer grows past that only for Wine.
constexpr size_t kMaxKeyName = 256;
constexpr size_t kLongestName = 32768;
// A value that keeps growing between the sizing call and the read is given up on.
constexpr int kReadAttempts = 8;

class UniqueKey {
 public:
  UniqueKey() = default;
  ~UniqueKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  UniqueKey(const UniqueKey&) = delete;
  UniqueKey& operator=(const UniqueKey&) = delete;

  HKEY get() const { return key_; }
  // Only for a fresh holder, to receive a key from the system.
  HKEY* receive() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

bool OpenKey(const std::string& key, REGSAM access, UniqueKey* out, LONG* error = nullptr) {
  const std::vector<wchar_t> path = Utf8ToWideBuffer(key);
  const LONG status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.data(), 0, access | kView, out->receive());
  if (error != nullptr) *error = status;
  return status == ERROR_SUCCESS;
}

}  // namespace

std::optional<RegistryValue> WinRegistry::ReadValue(const std::string& key, const std::string& name) {
  UniqueKey handle;
  if (!OpenKey(key, KEY_QUERY_VALUE, &handle)) return std::nullopt;
  const std::vector<wchar_t> value_name = Utf8ToWideBuffer(name);
  for (int attempt = 0; attempt < kReadAttempts; ++attempt) {
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExW(handle.get(), value_name.data(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) {
      return std::nullopt;
    }
    RegistryValue value;
    value.data.resize(size);
    // A zero-length buffer still needs an address: null would mean "size only" again.
    BYTE empty = 0;
    BYTE* buffer = size == 0 ? &empty : value.data.data();
    const LONG status = RegQueryValueExW(handle.get(), value_name.data(), nullptr, &type, buffer, &size);
    if (status == ERROR_MORE_DATA) continue;
    if (status != ERROR_SUCCESS) return std::nullopt;
    value.type = type;
    value.data.resize(size);  // the value may have shrunk in between
    return value;
  }
  return std::nullopt;
}

bool WinRegistry::KeyExists(const std::string& key) {
  UniqueKey handle;
  LONG error = ERROR_SUCCESS;
  if (OpenKey(key, KEY_QUERY_VALUE, &handle, &error)) return true;
  // Refused access still means the key is there.
  return error == ERROR_ACCESS_DENIED;
}

bool WinRegistry::WriteValue(const std::string& key, const std::string& name, const RegistryValue& value,
                             bool create_key) {
  if (value.data.size() > std::numeric_limits<DWORD>::max()) return false;
  UniqueKey handle;
  if (create_key) {
    const std::vector<wchar_t> path = Utf8ToWideBuffer(key);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.data(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE | kView, nullptr, handle.receive(), nullptr) != ERROR_SUCCESS) {
      return false;
    }
  } else if (!OpenKey(key, KEY_SET_VALUE, &handle)) {
    return false;
  }
  const std::vector<wchar_t> value_name = Utf8ToWideBuffer(name);
  static const BYTE kEmpty = 0;
  const BYTE* data = value.data.empty() ? &kEmpty : value.data.data();
  return RegSetValueExW(handle.get(), value_name.data(), 0, value.type, data,
                        static_cast<DWORD>(value.data.size())) == ERROR_SUCCESS;
}

bool WinRegistry::DeleteValue(const std::string& key, const std::string& name) {
  UniqueKey handle;
  if (!OpenKey(key, KEY_SET_VALUE, &handle)) return false;
  const std::vector<wchar_t> value_name = Utf8ToWideBuffer(name);
  return RegDeleteValueW(handle.get(), value_name.data()) == ERROR_SUCCESS;
}

bool WinRegistry::DeleteKeyIfEmpty(const std::string& key) {
  // An empty path is HKEY_LOCAL_MACHINE itself.
  if (key.empty()) return false;
  {
    UniqueKey handle;
    if (!OpenKey(key, KEY_QUERY_VALUE, &handle)) return false;
    DWORD subkeys = 0;
    DWORD values = 0;
    if (RegQueryInfoKeyW(handle.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr,
                         nullptr, nullptr, nullptr) != ERROR_SUCCESS) {
      return false;
    }
    if (subkeys != 0 || values != 0) return false;
  }
  const std::vector<wchar_t> path = Utf8ToWideBuffer(key);
  return RegDeleteKeyExW(HKEY_LOCAL_MACHINE, path.data(), kView, 0) == ERROR_SUCCESS;
}

std::vector<std::string> WinRegistry::ListSubkeys(const std::string& key) {
  std::vector<std::string> out;
  UniqueKey handle;
  if (!OpenKey(key, KEY_ENUMERATE_SUB_KEYS, &handle)) return out;
  std::vector<wchar_t> name(kMaxKeyName);
  for (DWORD index = 0;;) {
    DWORD length = static_cast<DWORD>(name.size());
    const LONG status = RegEnumKeyExW(handle.get(), index, name.data(), &length, nullptr, nullptr, nullptr, nullptr);
    // Wine takes names longer than Windows' limit; stopping there would hide the rest.
    if (status == ERROR_MORE_DATA && name.size() < kLongestName) {
      name.resize(name.size() * 2);
      continue;
    }
    if (status == ERROR_MORE_DATA) {
      ++index;
      continue;
    }
    if (status != ERROR_SUCCESS) break;  // ERROR_NO_MORE_ITEMS at the end
    out.push_back(WideToUtf8(name.data(), length));
    ++index;
  }
  return out;
}

}  // namespace varnel::os::win
