/*
 * Declares the simulated Wintun library, device setup and network profile list, each overriding
 * its os interface. Each keeps its state behind its own mutex, and test-side setters such as
 * SetMissing, SetListFails and SetUnavailable change what the overridden calls return.
 */
#pragma once
// The Wintun library, the network-class devices and the network list of the simulated
// machine. Creating the adapter makes it appear in the network, as the driver does.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "engine/os/device_setup.h"
#include "engine/os/network_profiles.h"
#include "engine/os/wintun_library.h"
#include "tests/sim/sim_network.h"

namespace varnel::sim {

class SimWintun : public os::WintunLibrary {
 public:
  // network_ is not owned and must outlive this object.
  explicit SimWintun(SimNetwork* network) : network_(network) {}
  ~SimWintun() override;
  void SetMissing(bool missing);           // the library cannot be loaded
  void SetCreateFails(std::uint32_t error);  // 0 heals
  int OpenHandles();

  Load LoadFrom(const std::filesystem::path& dll) override;
  void Unload() override;
  void* OpenAdapter(const std::string& name, std::uint32_t* error) override;
  void* CreateAdapter(const std::string& name, const std::string& tunnel_type, const os::Guid& requested,
                      std::uint32_t* error) override;
  void CloseAdapter(void* adapter) override;

 private:
  std::mutex mutex_;
  SimNetwork* network_;
  bool missing_ = false;
  bool loaded_ = false;
  std::uint32_t create_error_ = 0;
  // Starts at 1, so no handle is ever null.
  std::uintptr_t next_handle_ = 1;
  int open_handles_ = 0;
};

class SimDeviceSetup : public os::DeviceSetup {
 public:
  struct Device {
    os::NetDevice device;
    bool present = true;
  };
  void Add(Device device);
  void SetListFails(std::uint32_t error);
  std::vector<Device> Devices();
  std::vector<std::string> StateLines();

  os::NetDeviceListing ListNetworkDevices() override;
  os::DeviceRemovalResult RemoveDevice(const std::string& instance_id) override;

 private:
  std::mutex mutex_;
  std::vector<Device> devices_;
  std::uint32_t list_error_ = 0;
};

class SimNetworkProfiles : public os::NetworkProfiles {
 public:
  void Add(const std::string& name);
  void SetUnavailable(bool unavailable);
  std::vector<std::string> StateLines();

  std::optional<std::vector<std::string>> ListNetworkNames() override;
  bool RenameNetwork(const std::string& current, const std::string& renamed) override;

 private:
  std::mutex mutex_;
  std::vector<std::string> names_;
  bool unavailable_ = false;
};

}  // namespace varnel::sim
