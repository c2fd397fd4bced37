#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace varnel::os {

// Registry value types the engines meet (the system's REG_* numbers).
enum RegistryType : std::uint32_t {
  kRegSz = 1,
  kRegExpandSz = 2,
  kRegBinary = 3,
  kRegDword = 4,
  kRegMultiSz = 7,
  kRegQword = 11,
};

struct RegistryValue {
  std::uint32_t type = 0;
  std::vector<std::uint8_t> data;  // raw, as stored (strings in UTF-16LE with their terminator)
};

// Values under HKEY_LOCAL_MACHINE; key paths like "SYSTEM\\CurrentControlSet\\...".
class Registry {
 public:
  virtual ~Registry() = default;
  // Absent when the key or the value does not exist or cannot be read.
  virtual std::optional<RegistryValue> ReadValue(const std::string& key, const std::string& name) = 0;
  virtual bool KeyExists(const std::string& key) = 0;
  // Writes a value, creating the key (non-volatile) when `create_key` is set.
  virtual bool WriteValue(const std::string& key, const std::string& name, const RegistryValue& value,
                          bool create_key) = 0;
  virtual bool DeleteValue(const std::string& key, const std::string& name) = 0;
  // Deletes the key only when it has neither values nor subkeys.
  virtual bool DeleteKeyIfEmpty(const std::string& key) = 0;
  virtual std::vector<std::string> ListSubkeys(const std::string& key) = 0;
};

RegistryValue DwordValue(std::uint32_t value);
// A REG_SZ of UTF-8 `text`, stored as UTF-16LE with its terminator.
RegistryValue StringValue(const std::string& text);
// The DWORD of a REG_DWORD value; absent for any other type or size.
std::optional<std::uint32_t> DwordOf(const RegistryValue& value);
// The UTF-8 text of a REG_SZ or REG_EXPAND_SZ value (terminator dropped); absent otherwise.
std::optional<std::string> StringOf(const RegistryValue& value);

}  // namespace varnel::os
