/*
 * Stands in for the Wintun library, the network-class device list and the network profile list,
 * each behind its own mutex. SimWintun's handles are an increasing counter cast to a pointer and
 * never dereferenced. open_handles_ counts opens and creates minus closes. CreateAdapter also
 * lists the new adapter on the SimNetwork. The device and profile lists only change through Add,
 * RemoveDevice and RenameNetwork, and their StateLines give sorted text.
 */
#include "tests/sim/sim_wintun.h"

#include <algorithm>

#include "engine/os/filter_engine.h"
#include "engine/tunnel/wintun_holder.h"

namespace varnel::sim {

// Win32 codes: ERROR_MOD_NOT_FOUND for a missing library and ERROR_FILE_NOT_FOUND for a missing
// adapter.
constexpr std::uint32_t kModuleNotFound = 126;
constexpr std::uint32_t kFileNotFound = 2;

// Drops this instance from the WintunHolder singleton.
SimWintun::~SimWintun() { WintunHolder::Instance().Forget(this); }

void SimWintun::SetMissing(bool missing) {
  std::lock_guard<std::mutex> lock(mutex_);
  missing_ = missing;
}

void SimWintun::SetCreateFails(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  create_error_ = error;
}

int SimWintun::OpenHandles() {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_handles_;
}

// The path is ignored, and only the missing switch decides the result.
os::WintunLibrary::Load SimWintun::LoadFrom(const std::filesystem::path&) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (missing_) return Load{LoadResult::kLoadFailed, kModuleNotFound};
  loaded_ = true;
  return Load{LoadResult::kLoaded, 0};
}

void SimWintun::Unload() {
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_ = false;
}

// The network's adapter list is read before mutex_ is taken, so the two locks are never held
// together. Only the name is compared, and the first handle is 1, never null.
void* SimWintun::OpenAdapter(const std::string& name, std::uint32_t* error) {
  bool exists = false;
  for (const SimAdapter& adapter : network_->Adapters()) exists = exists || adapter.name == name;
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_ || !exists) {
    *error = kFileNotFound;
    return nullptr;
  }
  ++open_handles_;
  return reinterpret_cast<void*>(next_handle_++);
}

// Only the name "Varnel" is accepted, and tunnel_type is ignored. A failure reports create_error_
// when set and file-not-found otherwise.
void* SimWintun::CreateAdapter(const std::string& name, const std::string&, const os::Guid& requested,
                               std::uint32_t* error) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loaded_ || create_error_ != 0 || name != "Varnel") {
      *error = create_error_ != 0 ? create_error_ : kFileNotFound;
      return nullptr;
    }
  }
  // Held, with no session: listed, without connectivity.
  network_->CreateWintunAdapter(name, os::GuidText(requested), false);
  std::lock_guard<std::mutex> lock(mutex_);
  ++open_handles_;
  return reinterpret_cast<void*>(next_handle_++);
}

// Any pointer counts as one close.
void SimWintun::CloseAdapter(void*) {
  std::lock_guard<std::mutex> lock(mutex_);
  --open_handles_;
}

void SimDeviceSetup::Add(Device device) {
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.push_back(std::move(device));
}

void SimDeviceSetup::SetListFails(std::uint32_t error) {
  std::lock_guard<std::mutex> lock(mutex_);
  list_error_ = error;
}

std::vector<SimDeviceSetup::Device> SimDeviceSetup::Devices() {
  std::lock_guard<std::mutex> lock(mutex_);
  return devices_;
}

// Sorted so that comparisons do not depend on the order of Add calls. Example: device ID "Name"
// "Desc" not present.
std::vector<std::string> SimDeviceSetup::StateLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const Device& d : devices_) {
    lines.push_back("device " + d.device.instance_id + " \"" + d.device.friendly_name + "\" \"" +
                    d.device.description + "\"" + (d.present ? "" : " not present"));
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Devices marked not present are listed too; present only shows in StateLines.
os::NetDeviceListing SimDeviceSetup::ListNetworkDevices() {
  std::lock_guard<std::mutex> lock(mutex_);
  os::NetDeviceListing listing;
  if (list_error_ != 0) {
    listing.error = list_error_;
    return listing;
  }
  listing.ok = true;
  for (const Device& d : devices_) listing.devices.push_back(d.device);
  return listing;
}

// Removes the first device with that id. An unknown id gives kNotOpened with error 0.
os::DeviceRemovalResult SimDeviceSetup::RemoveDevice(const std::string& instance_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto it = devices_.begin(); it != devices_.end(); ++it) {
    if (it->device.instance_id == instance_id) {
      devices_.erase(it);
      return os::DeviceRemovalResult{os::DeviceRemoval::kRemoved, 0};
    }
  }
  return os::DeviceRemovalResult{os::DeviceRemoval::kNotOpened, 0};
}

void SimNetworkProfiles::Add(const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  names_.push_back(name);
}

void SimNetworkProfiles::SetUnavailable(bool unavailable) {
  std::lock_guard<std::mutex> lock(mutex_);
  unavailable_ = unavailable;
}

std::vector<std::string> SimNetworkProfiles::StateLines() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const std::string& name : names_) lines.push_back("profile \"" + name + "\"");
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::optional<std::vector<std::string>> SimNetworkProfiles::ListNetworkNames() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (unavailable_) return std::nullopt;
  return names_;
}

// Renames every entry equal to current, and returns false when none matched.
bool SimNetworkProfiles::RenameNetwork(const std::string& current, const std::string& renamed) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool any = false;
  for (std::string& name : names_) {
    if (name == current) {
      name = renamed;
      any = true;
    }
  }
  return any;
}

}  // namespace varnel::sim
