// The network list manager over COM. Never run under Wine (creating the manager can end
// the process there); reviewed against the platform documentation.
#include <windows.h>
#include <netlistmgr.h>
#include <objbase.h>
#include <oleauto.h>

#include <vector>

#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

// COM on this thread for one call. A thread already in another apartment
// (RPC_E_CHANGED_MODE) can still make the calls, but must not be uninitialised here.
class ComScope {
 public:
  ComScope() {
    const HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    owned_ = hr == S_OK || hr == S_FALSE;
    usable_ = owned_ || hr == RPC_E_CHANGED_MODE;
  }
  ~ComScope() {
    if (owned_) CoUninitialize();
  }
  ComScope(const ComScope&) = delete;
  ComScope& operator=(const ComScope&) = delete;
  bool usable() const { return usable_; }

 private:
  bool owned_ = false;
  bool usable_ = false;
};

// Releases one interface pointer.
template <typename T>
class ComRef {
 public:
  ComRef() = default;
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  T* get() const { return ptr_; }
  T* operator->() const { return ptr_; }
  T** put() {
    reset();
    return &ptr_;
  }
  void reset() {
    if (ptr_ != nullptr) ptr_->Release();
    ptr_ = nullptr;
  }

 private:
  T* ptr_ = nullptr;
};

// Owns a BSTR.
class Bstr {
 public:
  Bstr() = default;
  explicit Bstr(BSTR text) : text_(text) {}
  ~Bstr() { SysFreeString(text_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  BSTR get() const { return text_; }
  BSTR* put() {
    SysFreeString(text_);
    text_ = nullptr;
    return &text_;
  }
  std::wstring Wide() const { return text_ == nullptr ? std::wstring() : std::wstring(text_, SysStringLen(text_)); }

 private:
  BSTR text_ = nullptr;
};

// Every network the manager knows, connected or not; false when it cannot be asked.
bool EnumerateNetworks(IEnumNetworks** networks) {
  ComRef<INetworkListManager> manager;
  if (FAILED(CoCreateInstance(CLSID_NetworkListManager, nullptr, CLSCTX_ALL, IID_INetworkListManager,
                              reinterpret_cast<void**>(manager.put())))) {
    return false;
  }
  return SUCCEEDED(manager->GetNetworks(NLM_ENUM_NETWORK_ALL, networks)) && *networks != nullptr;
}

// The next network, or false at the end (or when the enumeration fails).
bool NextNetwork(IEnumNetworks* networks, ComRef<INetwork>* network) {
  ULONG fetched = 0;
  return networks->Next(1, network->put(), &fetched) == S_OK && fetched == 1 && network->get() != nullptr;
}

}  // namespace

std::optional<std::vector<std::string>> WinNetworkProfiles::ListNetworkNames() {
  ComScope com;
  if (!com.usable()) return std::nullopt;
  ComRef<IEnumNetworks> networks;
  if (!EnumerateNetworks(networks.put())) return std::nullopt;
  std::vector<std::string> names;
  ComRef<INetwork> network;
  while (NextNetwork(networks.get(), &network)) {
    Bstr name;
    if (FAILED(network->GetName(name.put()))) continue;
    const std::wstring wide = name.Wide();
    names.push_back(WideToUtf8(wide.data(), wide.size()));
  }
  return names;
}

bool WinNetworkProfiles::RenameNetwork(const std::string& current, const std::string& renamed) {
  ComScope com;
  if (!com.usable()) return false;
  const std::vector<wchar_t> wide_current = Utf8ToWideBuffer(current);
  const std::wstring match(wide_current.data(), wide_current.size() - 1);
  const std::vector<wchar_t> wide_renamed = Utf8ToWideBuffer(renamed);
  Bstr new_name(SysAllocStringLen(wide_renamed.data(), static_cast<UINT>(wide_renamed.size() - 1)));
  if (new_name.get() == nullptr) return false;
  ComRef<IEnumNetworks> networks;
  if (!EnumerateNetworks(networks.put())) return false;
  bool renamed_any = false;
  ComRef<INetwork> network;
  while (NextNetwork(networks.get(), &network)) {
    Bstr name;
    if (FAILED(network->GetName(name.put())) || name.Wide() != match) continue;
    if (SUCCEEDED(network->SetName(new_name.get()))) renamed_any = true;
  }
  return renamed_any;
}

}  // namespace varnel::os::win
