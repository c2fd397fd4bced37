#pragma once
// HKEY_LOCAL_MACHINE of the simulated machine: keys and values, names compared without
// regard to case as Windows does. The resolvers' "NameServer" values of the adapters'
// Tcpip and Tcpip6 interface keys are read from the network, which owns that state.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/os/registry.h"
#include "tests/sim/sim_network.h"

namespace varnel::sim {

class SimRegistry : public os::Registry {
 public:
  // Starts with the keys every Windows has that the engines write under.
  explicit SimRegistry(SimNetwork* network = nullptr);

  // Machine set-up; creates the key.
  void Set(const std::string& key, const std::string& name, const os::RegistryValue& value);
  void CreateKey(const std::string& key);
  void SetFailing(bool failing);  // every call fails, as with access denied
  // "HKLM\<key>\<name>" = value lines, and "HKLM\<key>" for each key, sorted.
  std::vector<std::string> StateLines();
  struct Entry {
    std::string key;
    std::string name;
    os::RegistryValue value;
  };
  std::vector<Entry> Values();

  std::optional<os::RegistryValue> ReadValue(const std::string& key, const std::string& name) override;
  bool KeyExists(const std::string& key) override;
  bool WriteValue(const std::string& key, const std::string& name, const os::RegistryValue& value,
                  bool create_key) override;
  bool DeleteValue(const std::string& key, const std::string& name) override;
  bool DeleteKeyIfEmpty(const std::string& key) override;
  std::vector<std::string> ListSubkeys(const std::string& key) override;

 private:
  struct Key {
    std::string path;  // as created
    std::map<std::string, std::pair<std::string, os::RegistryValue>> values;  // lower name -> (name, value)
  };
  Key* Find(const std::string& key);
  Key& Create(const std::string& key);

  std::mutex mutex_;
  SimNetwork* network_;
  bool failing_ = false;
  std::map<std::string, Key> keys_;  // by lower-case path
};

}  // namespace varnel::sim
