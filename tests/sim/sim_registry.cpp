/*
 * Simulates HKEY_LOCAL_MACHINE for tests, keeping keys in a map by lower-cased path. Each key
 * stores its path as first created and its values by lower-cased name, alongside the name as
 * written, so lookups ignore case while StateLines and Values show the original spelling. The
 * set-up calls Set and CreateKey also create missing parents and ignore the failing flag, which
 * makes each os::Registry override fail. ReadValue answers the persistent route key, and interface
 * NameServer values, from the network when one is given, before looking in the map. One mutex
 * guards the keys and the flag.
 */
#include "tests/sim/sim_registry.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace varnel::sim {
namespace {

// Passing bytes as unsigned char keeps std::tolower defined for bytes above 127.
std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

const char kPersistentRoutes[] = "system\\currentcontrolset\\services\\tcpip\\parameters\\persistentroutes";
const char kTcpipInterfaces[] = "system\\currentcontrolset\\services\\tcpip\\parameters\\interfaces\\";
const char kTcpip6Interfaces[] = "system\\currentcontrolset\\services\\tcpip6\\parameters\\interfaces\\";

// DWORDs print in decimal and strings quoted, labelled REG_SZ for kRegSz and REG_EXPAND_SZ
// otherwise. Any other type lists its bytes, so type 3 with bytes 01 and ab reads "type 3 bytes 01
// ab".
std::string Describe(const os::RegistryValue& value) {
  if (const std::optional<std::uint32_t> dword = os::DwordOf(value)) return "REG_DWORD " + std::to_string(*dword);
  if (const std::optional<std::string> text = os::StringOf(value)) {
    return std::string(value.type == os::kRegSz ? "REG_SZ \"" : "REG_EXPAND_SZ \"") + *text + "\"";
  }
  std::string hex = "type " + std::to_string(value.type) + " bytes";
  for (std::uint8_t b : value.data) {
    // Room for a space, two hex digits and the terminator.
    char two[4];
    std::snprintf(two, sizeof(two), " %02x", b);
    hex += two;
  }
  return hex;
}

}  // namespace

// No lock is taken because nothing can share the object yet.
SimRegistry::SimRegistry(SimNetwork* network) : network_(network) {
  for (const char* key : {"SOFTWARE\\Policies\\Microsoft\\Windows NT",
                          "SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters",
                          "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces",
                          "SYSTEM\\CurrentControlSet\\Services\\Tcpip6\\Parameters\\Interfaces",
                          "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles"}) {
    Create(key);
  }
}

// The caller must hold the mutex.
SimRegistry::Key* SimRegistry::Find(const std::string& key) {
  const auto it = keys_.find(Lower(key));
  return it == keys_.end() ? nullptr : &it->second;
}

// The caller must hold the mutex. "A\\B\\C" creates "a", "a\\b" and "a\\b\\c". A path is set only
// when its key is first made, so the first spelling stays.
SimRegistry::Key& SimRegistry::Create(const std::string& key) {
  // Parents come into being with their child, as RegCreateKeyEx makes them.
  for (size_t slash = key.find('\\'); slash != std::string::npos; slash = key.find('\\', slash + 1)) {
    Key& parent = keys_[Lower(key.substr(0, slash))];
    if (parent.path.empty()) parent.path = key.substr(0, slash);
  }
  Key& created = keys_[Lower(key)];
  if (created.path.empty()) created.path = key;
  return created;
}

// Replaces any value of that name in any case, together with its stored spelling.
void SimRegistry::Set(const std::string& key, const std::string& name, const os::RegistryValue& value) {
  std::lock_guard<std::mutex> lock(mutex_);
  Create(key).values[Lower(name)] = {name, value};
}

void SimRegistry::CreateKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  Create(key);
}

void SimRegistry::SetFailing(bool failing) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_ = failing;
}

// Ordered by lower-cased key path, then lower-cased value name.
std::vector<SimRegistry::Entry> SimRegistry::Values() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Entry> out;
  for (const auto& [lower, key] : keys_) {
    for (const auto& [lower_name, value] : key.values) out.push_back(Entry{key.path, value.first, value.second});
  }
  return out;
}

std::vector<std::string> SimRegistry::StateLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& [lower, key] : keys_) {
    lines.push_back("registry HKLM\\" + key.path);
    for (const auto& [lower_name, value] : key.values) {
      lines.push_back("registry HKLM\\" + key.path + "\\" + value.first + " = " + Describe(value.second));
    }
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The failing flag is checked before the network is asked without the registry lock, and again
// when the lock is retaken.
std::optional<os::RegistryValue> SimRegistry::ReadValue(const std::string& key, const std::string& name) {
  const std::string lower = Lower(key);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (failing_) return std::nullopt;
  }
  // The route tool's persistent store: one empty text value per route.
  if (network_ != nullptr && lower == Lower(kPersistentRoutes)) {
    // A route's presence reads as an empty text value; absent routes read as missing even if the
    // map holds them.
    if (network_->HasPersistentRouteValue(name)) return os::StringValue("");
    return std::nullopt;
  }
  if (network_ != nullptr && Lower(name) == "nameserver") {
    // The rest of the key after the prefix, in its given case, names the interface. Lowering keeps
    // the length, so the prefix length fits both strings. When the network has no value, the map
    // is read.
    for (const auto& [prefix, ipv6] : {std::pair<const char*, bool>{kTcpipInterfaces, false}, {kTcpip6Interfaces, true}}) {
      const std::string head = prefix;
      if (lower.compare(0, head.size(), head) != 0) continue;
      const std::optional<std::string> servers = network_->NameServerValue(key.substr(head.size()), ipv6);
      if (servers) return os::StringValue(*servers);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_) return std::nullopt;
  Key* found = Find(key);
  if (found == nullptr) return std::nullopt;
  const auto it = found->values.find(Lower(name));
  if (it == found->values.end()) return std::nullopt;
  return it->second.second;
}

bool SimRegistry::KeyExists(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  return !failing_ && Find(key) != nullptr;
}

bool SimRegistry::WriteValue(const std::string& key, const std::string& name, const os::RegistryValue& value,
                             bool create_key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_) return false;
  Key* found = Find(key);
  // Without create_key, a missing key fails the write.
  if (found == nullptr && !create_key) return false;
  Key& target = found != nullptr ? *found : Create(key);
  target.values[Lower(name)] = {name, value};
  return true;
}

bool SimRegistry::DeleteValue(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_) return false;
  Key* found = Find(key);
  return found != nullptr && found->values.erase(Lower(name)) > 0;
}

// Refuses while the key holds values or any descendant key. The separator check keeps "a\\bc" from
// counting as a child of "a\\b".
bool SimRegistry::DeleteKeyIfEmpty(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (failing_) return false;
  const std::string lower = Lower(key);
  const auto it = keys_.find(lower);
  if (it == keys_.end() || !it->second.values.empty()) return false;
  for (const auto& [other, ignored] : keys_) {
    if (other.size() > lower.size() && other.compare(0, lower.size(), lower) == 0 && other[lower.size()] == '\\') {
      return false;
    }
  }
  keys_.erase(it);
  return true;
}

// Only direct children count. With "x\\y" and "x\\y\\z" present, "x" lists just "y", in its
// created spelling.
std::vector<std::string> SimRegistry::ListSubkeys(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  if (failing_) return names;
  const std::string lower = Lower(key) + "\\";
  for (const auto& [other, entry] : keys_) {
    if (other.size() <= lower.size() || other.compare(0, lower.size(), lower) != 0) continue;
    if (other.find('\\', lower.size()) != std::string::npos) continue;
    names.push_back(entry.path.substr(lower.size()));
  }
  return names;
}

}  // namespace varnel::sim
