#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::os {

struct NetDevice {
  std::string friendly_name;  // UTF-8; empty when it could not be read
  std::string description;
  std::string instance_id;
};

struct NetDeviceListing {
  bool ok = false;
  std::uint32_t error = 0;  // the system's code when the list could not be had
  std::vector<NetDevice> devices;
};

enum class DeviceRemoval {
  kRemoved,
  kAlreadyGone,     // the class installer said the device no longer exists
  kNotOpened,       // no device by that instance ID any more
  kParamsFailed,    // the removal parameters could not be set
  kRemoveFailed,    // the class installer refused
};

struct DeviceRemovalResult {
  DeviceRemoval outcome = DeviceRemoval::kNotOpened;
  std::uint32_t error = 0;
};

// Network-class devices through the Setup API.
class DeviceSetup {
 public:
  virtual ~DeviceSetup() = default;
  // Every device of the network class, present or not, in enumeration order.
  virtual NetDeviceListing ListNetworkDevices() = 0;
  // Removes the device globally (all hardware profiles).
  virtual DeviceRemovalResult RemoveDevice(const std::string& instance_id) = 0;
};

}  // namespace varnel::os
