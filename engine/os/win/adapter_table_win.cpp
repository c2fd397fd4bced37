#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {

std::vector<AdapterInfo> WinAdapterTable::ListAdapters() {
  std::vector<AdapterInfo> adapters;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buffer;
  ULONG status = ERROR_BUFFER_OVERFLOW;
  // The table can grow between the sizing call and the read.
  for (int attempt = 0; attempt < 3 && status == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buffer.resize(size);
    status = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_INCLUDE_PREFIX, nullptr,
                                  reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
  }
  if (status != NO_ERROR) return adapters;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); a != nullptr; a = a->Next) {
    AdapterInfo info;
    info.friendly_name = a->FriendlyName ? WideToUtf8(a->FriendlyName, wcslen(a->FriendlyName)) : std::string();
    info.if_index = a->IfIndex;
    info.luid = a->Luid.Value;
    adapters.push_back(std::move(info));
  }
  return adapters;
}

}  // namespace varnel::os::win
