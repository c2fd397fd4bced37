/*
 * Keeps one Wintun adapter named "Varnel" open for the life of the process through a
 * never-destroyed singleton. EnsureAdapter loads the library on first use, then opens an existing
 * adapter or creates one with the fixed GUID; Release closes the adapter and unloads the library,
 * while Forget only drops both pointers. mutex_ guards library_ and adapter_ across these three.
 * PurgeOrphanAdapters removes leftover devices chosen by IsOrphanAdapter, and RenameNetworkProfile
 * gives every profile whose name is a tunnel adapter name the single profile name, through the
 * profiles interface and then the registry.
 */
#include "engine/tunnel/wintun_holder.h"

#include <algorithm>
#include <cctype>

#include "engine/support/asset_search.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/tunnel_adapter_name.h"

namespace varnel {
namespace {

constexpr char kAdapterName[] = "Varnel";
constexpr char kTunnelType[] = "Varnel WinTUN";
// {5A3C9E17-B284-4D6F-A1C3-7E29D05B8F64}
const os::Guid kRequestedGuid{0x5A3C9E17, 0xB284, 0x4D6F, {0xA1, 0xC3, 0x7E, 0x29, 0xD0, 0x5B, 0x8F, 0x64}};
constexpr char kRequestedGuidText[] = "5A3C9E17-B284-4D6F-A1C3-7E29D05B8F64";
constexpr char kWintunMarker[] = "SWD\\Wintun\\";
constexpr char kProfileName[] = "Varnel Network";
constexpr char kProfilesKey[] = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\NetworkList\\Profiles";
constexpr std::uint32_t kPurgeSettleMs = 200;

std::string Lower(std::string text) {
  // Each char is cast to unsigned char first, because std::tolower is undefined for negative
  // values other than EOF.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool ContainsIgnoringCase(const std::string& text, const std::string& part) {
  return Lower(text).find(Lower(part)) != std::string::npos;
}

// "Varnel" + blank + digits, compared exactly.
bool IsNumberedDuplicate(const std::string& name) {
  // The plain adapter name is rejected before IsTunnelAdapterName is asked, so only suffixed names
  // count as duplicates here.
  return name != kAdapterName && IsTunnelAdapterName(name);
}

}  // namespace

// The exclusions come first, so a device whose id carries the requested GUID text is kept even
// under a duplicate name. A numbered duplicate is taken without the Wintun marker. Any other
// device needs the marker and either the exact name "Varnel" or "tun2socks" in its name or
// description.
bool IsOrphanAdapter(const os::NetDevice& device) {
  if (ContainsIgnoringCase(device.instance_id, "ExpressVPN")) return false;
  if (ContainsIgnoringCase(device.instance_id, kRequestedGuidText)) return false;
  if (IsNumberedDuplicate(device.friendly_name)) return true;
  if (!ContainsIgnoringCase(device.instance_id, kWintunMarker)) return false;
  return device.friendly_name == kAdapterName || ContainsIgnoringCase(device.friendly_name, "tun2socks") ||
         ContainsIgnoringCase(device.description, "tun2socks");
}

bool IsHolderAdapterGuid(const std::string& guid) {
  // Compared case-insensitively with the braced form only, so a lowercase braced GUID matches but
  // the bare text does not.
  return Lower(guid) == Lower(std::string("{") + kRequestedGuidText + "}");
}

WintunHolder& WintunHolder::Instance() {
  // Never destroyed: the adapter must outlive every engine of the process.
  static WintunHolder* const holder = new WintunHolder();
  return *holder;
}

bool WintunHolder::EnsureLibraryLoaded(const os::Os& system) {
  // Once loaded, later calls return here without looking at `system`, until Release or Forget
  // clears library_.
  if (library_ != nullptr) return true;
  if (system.wintun == nullptr || system.paths == nullptr) return false;
  const std::filesystem::path dll = FindWintunLibrary(*system.paths);
  if (dll.empty()) {
    TunnelLog("WintunHolder: wintun.dll not found");
    return false;
  }
  const os::WintunLibrary::Load load = system.wintun->LoadFrom(dll);
  if (load.result == os::WintunLibrary::LoadResult::kLoadFailed) {
    TunnelLog("WintunHolder: LoadLibrary failed: " + std::to_string(load.error));
    return false;
  }
  if (load.result == os::WintunLibrary::LoadResult::kMissingExports) {
    TunnelLog("WintunHolder: missing Wintun exports");
    return false;
  }
  // Set only after both failure results are ruled out; a failed load leaves it null, so the next
  // EnsureAdapter tries again.
  library_ = system.wintun;
  TunnelLog("WintunHolder: loaded " + PathUtf8(dll));
  return true;
}

bool WintunHolder::EnsureAdapter(const os::Os& system) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (adapter_ != nullptr) return true;
  if (!EnsureLibraryLoaded(system)) return false;
  std::uint32_t error = 0;
  adapter_ = library_->OpenAdapter(kAdapterName, &error);
  // An existing adapter is opened first, and one is created only when opening fails; `error` keeps
  // the last call's code.
  if (adapter_ == nullptr) adapter_ = library_->CreateAdapter(kAdapterName, kTunnelType, kRequestedGuid, &error);
  if (adapter_ == nullptr) {
    TunnelLog("WintunHolder: could not create/open Varnel adapter: " + std::to_string(error));
    return false;
  }
  TunnelLog("WintunHolder: persistent Varnel adapter ready");
  return true;
}

void WintunHolder::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  // adapter_ is only ever set after library_, so with no library there is no adapter to close.
  if (library_ == nullptr) return;
  if (adapter_ != nullptr) library_->CloseAdapter(adapter_);
  adapter_ = nullptr;
  library_->Unload();
  library_ = nullptr;
}

void WintunHolder::Forget(const os::WintunLibrary* library) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only the held library is dropped, and without CloseAdapter or Unload; a call for any other
  // library leaves the holder as it is.
  if (library_ != library) return;
  library_ = nullptr;
  adapter_ = nullptr;
}

int WintunHolder::PurgeOrphanAdapters(const os::Os& system) {
  if (system.devices == nullptr) return 0;
  const os::NetDeviceListing listing = system.devices->ListNetworkDevices();
  if (!listing.ok) {
    TunnelLog("WintunHolder: SetupDiGetClassDevs failed err=" + std::to_string(listing.error));
    return 0;
  }
  std::vector<std::string> orphans;
  for (const os::NetDevice& device : listing.devices) {
    if (IsOrphanAdapter(device)) orphans.push_back(device.instance_id);
  }
  int removed = 0;
  for (const std::string& id : orphans) {
    const os::DeviceRemovalResult result = system.devices->RemoveDevice(id);
    switch (result.outcome) {
      case os::DeviceRemoval::kRemoved:
      // A device already gone counts as removed; kNotOpened is neither logged nor counted.
      case os::DeviceRemoval::kAlreadyGone:
        TunnelLog("WintunHolder: removed orphan adapter " + id);
        ++removed;
        break;
      case os::DeviceRemoval::kParamsFailed:
        TunnelLog("WintunHolder: SetClassInstallParams failed for " + id + " err=" + std::to_string(result.error));
        break;
      case os::DeviceRemoval::kRemoveFailed:
        TunnelLog("WintunHolder: DIF_REMOVE failed for " + id + " err=" + std::to_string(result.error));
        break;
      case os::DeviceRemoval::kNotOpened:
        break;
    }
  }
  if (removed > 0) {
    TunnelLog("WintunHolder: purged " + std::to_string(removed) + " orphan Wintun adapter(s)");
    // The pause comes only after at least one removal.
    system.Time().SleepMs(kPurgeSettleMs);
  }
  return removed;
}

void WintunHolder::RenameNetworkProfile(const os::Os& system) {
  if (system.profiles != nullptr) {
    // An absent list skips straight to the registry pass.
    if (const std::optional<std::vector<std::string>> names = system.profiles->ListNetworkNames()) {
      for (const std::string& name : *names) {
        // Every matching profile gets the same name, so two tunnel profiles both end up named
        // "Varnel Network".
        if (name == kProfileName || !IsTunnelAdapterName(name)) continue;
        if (system.profiles->RenameNetwork(name, kProfileName)) {
          TunnelLog("WintunHolder: renamed network profile to Varnel Network");
        }
      }
    }
  }
  if (system.registry == nullptr) return;
  for (const std::string& subkey : system.registry->ListSubkeys(kProfilesKey)) {
    const std::string key = std::string(kProfilesKey) + "\\" + subkey;
    const std::optional<os::RegistryValue> value = system.registry->ReadValue(key, "ProfileName");
    // Only REG_SZ values of at most 512 bytes are read; other types or larger data are skipped.
    if (!value || value->type != os::kRegSz || value->data.size() > 512) continue;
    const std::optional<std::string> name = os::StringOf(*value);
    if (!name || *name == kProfileName || !IsTunnelAdapterName(*name)) continue;
    if (system.registry->WriteValue(key, "ProfileName", os::StringValue(kProfileName), false)) {
      TunnelLog("WintunHolder: registry ProfileName set to Varnel Network");
    }
  }
}

}  // namespace varnel
