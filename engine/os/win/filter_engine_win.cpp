// The packet filter engine through the filter management API. Never run under Wine
// (which lacks it); reviewed against the platform documentation and tested through
// the simulated machine.
#include <winsock2.h>
#include <windows.h>
#include <fwpmu.h>

#include <algorithm>
#include <vector>

#include "engine/os/win/native_guid.h"
#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {
namespace {

// Published keys that MinGW's headers do not define.
constexpr GUID kLayerAleAuthConnectV4 = {0xc38d57d1, 0x05a7, 0x4c33, {0x90, 0x4f, 0x7f, 0xbc, 0xee, 0xe6, 0x0e, 0x82}};
constexpr GUID kLayerAleAuthConnectV6 = {0x4a72393b, 0x319f, 0x44bc, {0x84, 0xc3, 0xba, 0x54, 0xdc, 0xb3, 0xb6, 0xb4}};
constexpr GUID kLayerAleAuthRecvAcceptV4 = {0xe1cd9fe7, 0xf4b5, 0x4273, {0x96, 0xc0, 0x59, 0x2e, 0x48, 0x7b, 0x86, 0x50}};
constexpr GUID kLayerAleAuthRecvAcceptV6 = {0xa3b42c97, 0x9f04, 0x4672, {0xb8, 0x7e, 0xce, 0xe9, 0xc4, 0x83, 0x25, 0x7f}};
constexpr GUID kConditionAleAppId = {0xd78e1e87, 0x8644, 0x4ea5, {0x94, 0x37, 0xd8, 0x09, 0xec, 0xef, 0xc9, 0x71}};
constexpr GUID kConditionIpProtocol = {0x3971ef2b, 0x623e, 0x4f9a, {0x8c, 0xb1, 0x6e, 0x79, 0xb8, 0x06, 0xb9, 0xa7}};
constexpr GUID kConditionIpRemotePort = {0xc35a604d, 0xd22b, 0x4e1a, {0x91, 0xb4, 0x68, 0xf6, 0x74, 0xee, 0x67, 0x4b}};
constexpr GUID kConditionIpRemoteAddress = {0xb235ae9a, 0x1d64, 0x49b8, {0xa4, 0x4c, 0x5f, 0xf3, 0xd9, 0x09, 0x50, 0x45}};
constexpr GUID kConditionIpLocalInterface = {0x4cd62a49, 0x59c3, 0x4969, {0xb7, 0xf3, 0xbd, 0xa5, 0xd3, 0x28, 0x90, 0xa4}};
// Set in Open's session flags only when a dynamic session is asked for; the platform then removes
// what the session added once its engine handle closes.
constexpr UINT32 kSessionFlagDynamic = 0x00000001;
constexpr UINT32 kFilterFlagClearActionRight = 0x00000008;  // FWPM_FILTER_FLAG_CLEAR_ACTION_RIGHT
constexpr UINT32 kAuthnWinNt = 10;  // RPC_C_AUTHN_WINNT

// Both address fields share one condition key; AddFilter tells them apart by value type, a 32-bit
// number for IPv4 and an address-and-mask for IPv6. kLocalInterface, and any value outside the
// listed cases, falls through to the local-interface key.
const GUID& FieldKey(FilterField field) {
  switch (field) {
    case FilterField::kIpProtocol: return kConditionIpProtocol;
    case FilterField::kRemotePort: return kConditionIpRemotePort;
    case FilterField::kRemoteAddressV4:
    case FilterField::kRemoteAddressV6: return kConditionIpRemoteAddress;
    case FilterField::kAppId: return kConditionAleAppId;
    case FilterField::kLocalInterface: break;
  }
  return kConditionIpLocalInterface;
}

// Connect fields map to the connect-authorization layers and accept fields to the receive-accept
// ones; kAcceptV4 and any unlisted value fall through to the IPv6 accept layer.
const GUID& LayerKey(FilterLayer layer) {
  switch (layer) {
    case FilterLayer::kConnectV4: return kLayerAleAuthConnectV4;
    case FilterLayer::kConnectV6: return kLayerAleAuthConnectV6;
    case FilterLayer::kAcceptV4: return kLayerAleAuthRecvAcceptV4;
    case FilterLayer::kAcceptV6: break;
  }
  return kLayerAleAuthRecvAcceptV6;
}

// The app ids the platform allocated for one filter's conditions, freed when it is added.
class AppIds {
 public:
  AppIds() = default;
  AppIds(const AppIds&) = delete;
  AppIds& operator=(const AppIds&) = delete;
  // Runs when AddFilter returns, after FwpmFilterAdd0 has used the blobs, or earlier when a later
  // app id fails, so the ids already fetched are freed too.
  ~AppIds() {
    for (FWP_BYTE_BLOB*& blob : blobs_) FwpmFreeMemory0(reinterpret_cast<void**>(&blob));
  }
  // The id of the program at `path` (which must exist); null with `error` set.
  FWP_BYTE_BLOB* Get(const std::string& path, DWORD* error) {
    std::vector<wchar_t> wide = Utf8ToWideBuffer(path);
    FWP_BYTE_BLOB* blob = nullptr;
    *error = FwpmGetAppIdFromFileName0(wide.data(), &blob);
    if (*error != ERROR_SUCCESS) return nullptr;
    // Only blobs the platform actually allocated are kept, so the destructor frees nothing it did
    // not get.
    blobs_.push_back(blob);
    return blob;
  }

 private:
  std::vector<FWP_BYTE_BLOB*> blobs_;
};

// Owns the engine handle from Open and closes it on destruction; every method passes back the
// platform's status, ERROR_SUCCESS (zero) on success.
class WinFilterSession : public FilterSession {
 public:
  explicit WinFilterSession(HANDLE engine) : engine_(engine) {}
  ~WinFilterSession() override { FwpmEngineClose0(engine_); }
  std::uint32_t BeginTransaction() override { return FwpmTransactionBegin0(engine_, 0); }
  std::uint32_t CommitTransaction() override { return FwpmTransactionCommit0(engine_); }
  std::uint32_t AbortTransaction() override { return FwpmTransactionAbort0(engine_); }

  // The display name points into wide_name, which must stay alive until the add call returns.
  std::uint32_t AddProvider(const Guid& key, const std::string& name) override {
    std::vector<wchar_t> wide_name = Utf8ToWideBuffer(name);
    FWPM_PROVIDER0 provider{};
    provider.providerKey = ToNativeGuid(key);
    provider.displayData.name = wide_name.data();
    return FwpmProviderAdd0(engine_, &provider, nullptr);
  }

  // Higher weights place the sublayer ahead of others when the platform arbitrates between
  // sublayers.
  std::uint32_t AddSublayer(const Guid& key, const std::string& name, std::uint16_t weight) override {
    std::vector<wchar_t> wide_name = Utf8ToWideBuffer(name);
    FWPM_SUBLAYER0 sublayer{};
    sublayer.subLayerKey = ToNativeGuid(key);
    sublayer.displayData.name = wide_name.data();
    sublayer.weight = weight;
    return FwpmSubLayerAdd0(engine_, &sublayer, nullptr);
  }

  std::uint32_t AddFilter(const FilterSpec& spec, std::uint64_t* id) override {
    std::vector<wchar_t> wide_name = Utf8ToWideBuffer(spec.name);
    // 64-bit and address values are passed by pointer: they must outlive the call.
    std::vector<UINT64> wide_values(spec.conditions.size());
    std::vector<FWP_V6_ADDR_AND_MASK> prefixes(spec.conditions.size());
    AppIds app_ids;
    std::vector<FWPM_FILTER_CONDITION0> conditions(spec.conditions.size());
    for (size_t i = 0; i < spec.conditions.size(); ++i) {
      const FilterCondition& c = spec.conditions[i];
      FWPM_FILTER_CONDITION0& native = conditions[i];
      native.fieldKey = FieldKey(c.field);
      // One match type per condition: either equal or not equal.
      native.matchType = c.not_equal ? FWP_MATCH_NOT_EQUAL : FWP_MATCH_EQUAL;
      switch (c.field) {
        case FilterField::kIpProtocol:
          native.conditionValue.type = FWP_UINT8;
          native.conditionValue.uint8 = static_cast<UINT8>(c.value);
          break;
        case FilterField::kRemotePort:
          native.conditionValue.type = FWP_UINT16;
          native.conditionValue.uint16 = static_cast<UINT16>(c.value);
          break;
        case FilterField::kRemoteAddressV4:
          native.conditionValue.type = FWP_UINT32;
          native.conditionValue.uint32 = static_cast<UINT32>(c.value);  // host order, as the platform wants
          break;
        case FilterField::kLocalInterface:
          // The local-interface condition takes the LUID as a 64-bit number.
          wide_values[i] = c.value;
          native.conditionValue.type = FWP_UINT64;
          // Points into wide_values, which lives until the end of AddFilter.
          native.conditionValue.uint64 = &wide_values[i];
          break;
        case FilterField::kRemoteAddressV6:
          std::copy(c.address6.begin(), c.address6.end(), prefixes[i].addr);
          prefixes[i].prefixLength = c.prefix_length;
          native.conditionValue.type = FWP_V6_ADDR_MASK;
          native.conditionValue.v6AddrMask = &prefixes[i];
          break;
        case FilterField::kAppId: {
          DWORD error = 0;
          FWP_BYTE_BLOB* blob = app_ids.Get(c.app, &error);
          // Returns the platform's error for that program without adding anything; app ids fetched
          // for earlier conditions are still freed by app_ids.
          if (blob == nullptr) return error;
          native.conditionValue.type = FWP_BYTE_BLOB_TYPE;
          native.conditionValue.byteBlob = blob;
          break;
        }
      }
    }
    FWPM_FILTER0 filter{};
    filter.displayData.name = wide_name.data();
    filter.layerKey = LayerKey(spec.layer);
    // Only a hard permit gets this flag, which keeps a block from a lower-priority sublayer from
    // overriding it; block filters and plain permits never carry it.
    if (spec.permit && spec.hard_permit) filter.flags = kFilterFlagClearActionRight;
    filter.subLayerKey = ToNativeGuid(spec.sublayer);
    filter.weight.type = FWP_UINT8;
    // An 8-bit weight, so spec.weight orders filters only within the sublayer, 0 to 255.
    filter.weight.uint8 = spec.weight;
    filter.numFilterConditions = static_cast<UINT32>(conditions.size());
    filter.filterCondition = conditions.data();
    filter.action.type = spec.permit ? FWP_ACTION_PERMIT : FWP_ACTION_BLOCK;
    UINT64 added = 0;
    const DWORD result = FwpmFilterAdd0(engine_, &filter, nullptr, &added);
    // The runtime id is written only on success; on failure *id is left as the caller had it.
    if (result == ERROR_SUCCESS) *id = added;
    return result;
  }

  // Takes the runtime id that AddFilter reported or ListFilters returned.
  std::uint32_t DeleteFilter(std::uint64_t id) override { return FwpmFilterDeleteById0(engine_, id); }

  std::uint32_t DeleteSublayer(const Guid& key) override {
    const GUID native = ToNativeGuid(key);
    return FwpmSubLayerDeleteByKey0(engine_, &native);
  }

  std::uint32_t DeleteProvider(const Guid& key) override {
    const GUID native = ToNativeGuid(key);
    return FwpmProviderDeleteByKey0(engine_, &native);
  }

  // Walks every filter in the engine, since no enumeration template is given, and keeps the ids
  // whose sublayer matches. Pages hold up to 256 entries, and a short page ends the walk: with 300
  // filters, pages of 256 and 44 are read. With exactly 256, one more call returns an empty page
  // and the loop stops. Any enumeration error ends the walk with the ids gathered so far, and a
  // failure to create the handle gives an empty list.
  std::vector<std::uint64_t> ListFilters(const Guid& sublayer) override {
    std::vector<std::uint64_t> ids;
    HANDLE enumeration = nullptr;
    if (FwpmFilterCreateEnumHandle0(engine_, nullptr, &enumeration) != ERROR_SUCCESS) return ids;
    const GUID wanted = ToNativeGuid(sublayer);
    for (;;) {
      FWPM_FILTER0** entries = nullptr;
      UINT32 count = 0;
      if (FwpmFilterEnum0(engine_, enumeration, 256, &entries, &count) != ERROR_SUCCESS) break;
      for (UINT32 i = 0; i < count; ++i) {
        if (IsEqualGUID(entries[i]->subLayerKey, wanted)) ids.push_back(entries[i]->filterId);
      }
      // Each page is platform memory and is freed before the next one is fetched.
      FwpmFreeMemory0(reinterpret_cast<void**>(&entries));
      if (count < 256) break;
    }
    FwpmFilterDestroyEnumHandle0(engine_, enumeration);
    return ids;
  }

 private:
  HANDLE engine_;
};

}  // namespace

// Passes a session structure only for a dynamic session; otherwise the platform opens a default
// one. On failure the platform's status goes to *error and no session is returned; on success
// *error is left untouched.
std::unique_ptr<FilterSession> WinFilterEngine::Open(bool dynamic, std::uint32_t* error) {
  FWPM_SESSION0 session{};
  session.flags = dynamic ? kSessionFlagDynamic : 0;
  HANDLE engine = nullptr;
  const DWORD result = FwpmEngineOpen0(nullptr, kAuthnWinNt, nullptr, dynamic ? &session : nullptr, &engine);
  if (result != ERROR_SUCCESS) {
    *error = result;
    return nullptr;
  }
  return std::make_unique<WinFilterSession>(engine);
}

}  // namespace varnel::os::win
