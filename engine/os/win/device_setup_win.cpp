// Network-class devices through the Setup API. Never run under Wine (listing and removal
// can end the process there); reviewed against the platform documentation.
#include <windows.h>
#include <devguid.h>
#include <setupapi.h>

#include <cwchar>
#include <vector>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

// Owns a device information set.
class DeviceInfoList {
 public:
  explicit DeviceInfoList(HDEVINFO list) : list_(list) {}
  ~DeviceInfoList() {
    if (valid()) SetupDiDestroyDeviceInfoList(list_);
  }
  DeviceInfoList(const DeviceInfoList&) = delete;
  DeviceInfoList& operator=(const DeviceInfoList&) = delete;
  HDEVINFO get() const { return list_; }
  bool valid() const { return list_ != INVALID_HANDLE_VALUE && list_ != nullptr; }

 private:
  HDEVINFO list_;
};

constexpr DWORD kPropertyChars = 256;
constexpr DWORD kInstanceIdChars = 512;

// A text property of the device, empty when it cannot be read.
std::string ReadTextProperty(HDEVINFO list, SP_DEVINFO_DATA* data, DWORD property) {
  wchar_t buffer[kPropertyChars] = {};
  if (!SetupDiGetDeviceRegistryPropertyW(list, data, property, nullptr, reinterpret_cast<PBYTE>(buffer),
                                         sizeof buffer, nullptr)) {
    return std::string();
  }
  // A value that fills the buffer exactly comes without a terminator.
  return WideToUtf8(buffer, wcsnlen(buffer, kPropertyChars));
}

std::string ReadInstanceId(HDEVINFO list, SP_DEVINFO_DATA* data) {
  wchar_t buffer[kInstanceIdChars] = {};
  if (!SetupDiGetDeviceInstanceIdW(list, data, buffer, kInstanceIdChars, nullptr)) return std::string();
  return WideToUtf8(buffer, wcsnlen(buffer, kInstanceIdChars));
}

}  // namespace

NetDeviceListing WinDeviceSetup::ListNetworkDevices() {
  NetDeviceListing listing;
  // No DIGCF_PRESENT: adapters left behind by an earlier run are wanted too.
  DeviceInfoList list(SetupDiGetClassDevsW(&GUID_DEVCLASS_NET, nullptr, nullptr, 0));
  if (!list.valid()) {
    listing.error = GetLastError();
    return listing;
  }
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA data{};
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInfo(list.get(), index, &data)) {
      const DWORD error = GetLastError();
      if (error == ERROR_NO_MORE_ITEMS) break;
      // A half-read listing would pass for a complete one.
      listing.error = error;
      listing.devices.clear();
      return listing;
    }
    NetDevice device;
    device.friendly_name = ReadTextProperty(list.get(), &data, SPDRP_FRIENDLYNAME);
    device.description = ReadTextProperty(list.get(), &data, SPDRP_DEVICEDESC);
    device.instance_id = ReadInstanceId(list.get(), &data);
    listing.devices.push_back(std::move(device));
  }
  listing.ok = true;
  return listing;
}

DeviceRemovalResult WinDeviceSetup::RemoveDevice(const std::string& instance_id) {
  DeviceInfoList list(SetupDiCreateDeviceInfoList(nullptr, nullptr));
  if (!list.valid()) return {DeviceRemoval::kNotOpened, GetLastError()};
  const std::vector<wchar_t> wide_id = Utf8ToWideBuffer(instance_id);
  SP_DEVINFO_DATA data{};
  data.cbSize = sizeof data;
  if (!SetupDiOpenDeviceInfoW(list.get(), wide_id.data(), nullptr, 0, &data)) {
    return {DeviceRemoval::kNotOpened, GetLastError()};
  }
  SP_REMOVEDEVICE_PARAMS params{};
  params.ClassInstallHeader.cbSize = sizeof(SP_CLASSINSTALL_HEADER);
  params.ClassInstallHeader.InstallFunction = DIF_REMOVE;
  params.Scope = DI_REMOVEDEVICE_GLOBAL;
  params.HwProfile = 0;
  if (!SetupDiSetClassInstallParamsW(list.get(), &data, &params.ClassInstallHeader, sizeof params)) {
    return {DeviceRemoval::kParamsFailed, GetLastError()};
  }
  if (SetupDiCallClassInstaller(DIF_REMOVE, list.get(), &data)) return {DeviceRemoval::kRemoved, 0};
  const DWORD error = GetLastError();
  if (error == ERROR_NO_SUCH_DEVINST) return {DeviceRemoval::kAlreadyGone, error};
  return {DeviceRemoval::kRemoveFailed, error};
}

}  // namespace varnel::os::win
