#pragma once
// The platform's packet filter engine, reduced to what the DNS guard needs: a session,
// transactions, a provider and a sublayer by key, and filters on the connection
// layers (outbound connects, inbound accepts) with a few condition kinds.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace varnel::os {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::uint8_t data4[8] = {};
};
bool operator==(const Guid& a, const Guid& b);
std::string GuidText(const Guid& guid);  // "{xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx}"

// Outbound connections (ALE auth connect) and accepted inbound ones (ALE auth
// receive/accept), per address family.
enum class FilterLayer { kConnectV4, kConnectV6, kAcceptV4, kAcceptV6 };
enum class FilterField {
  kIpProtocol,       // value: 6 TCP, 17 UDP (8-bit)
  kRemotePort,       // value: the port (16-bit)
  kRemoteAddressV4,  // value: the address (32-bit, first dotted byte most significant)
  kLocalInterface,   // value: the interface's LUID (64-bit)
  kRemoteAddressV6,  // address6 / prefix_length: the remote address lies in that prefix
  kAppId,            // app: the program's full path, turned into the platform's app id
};

// Conditions on one field match when any of them does; different fields must all match.
struct FilterCondition {
  FilterField field;
  bool not_equal = false;
  std::uint64_t value = 0;
  std::array<std::uint8_t, 16> address6 = {};
  std::uint8_t prefix_length = 128;
  std::string app;
};

struct FilterSpec {
  std::string name;
  FilterLayer layer = FilterLayer::kConnectV4;
  Guid sublayer;
  std::uint8_t weight = 0;
  bool permit = false;  // else block
  // A permit that lower sublayers cannot turn into a block (the action right cleared).
  // A block always is final.
  bool hard_permit = false;
  std::vector<FilterCondition> conditions;
};

// The platform's result for an object that is already there.
constexpr std::uint32_t kFilterAlreadyExists = 0x80320009u;

// An open handle to the engine. Results are the platform's codes (0 is success).
// Destroying it closes the handle; what a dynamic session added goes with it.
class FilterSession {
 public:
  virtual ~FilterSession() = default;
  virtual std::uint32_t BeginTransaction() = 0;
  virtual std::uint32_t CommitTransaction() = 0;
  virtual std::uint32_t AbortTransaction() = 0;
  virtual std::uint32_t AddProvider(const Guid& key, const std::string& name) = 0;
  virtual std::uint32_t AddSublayer(const Guid& key, const std::string& name, std::uint16_t weight) = 0;
  virtual std::uint32_t AddFilter(const FilterSpec& filter, std::uint64_t* id) = 0;
  virtual std::uint32_t DeleteFilter(std::uint64_t id) = 0;
  virtual std::uint32_t DeleteSublayer(const Guid& key) = 0;
  virtual std::uint32_t DeleteProvider(const Guid& key) = 0;
  // Identifiers of the filters in `sublayer`, whoever added them.
  virtual std::vector<std::uint64_t> ListFilters(const Guid& sublayer) = 0;
};

class FilterEngine {
 public:
  virtual ~FilterEngine() = default;
  // `dynamic`: everything the session adds is removed when it closes, also when the
  // process ends without cleaning up. Null with `error` set on failure.
  virtual std::unique_ptr<FilterSession> Open(bool dynamic, std::uint32_t* error) = 0;
};

}  // namespace varnel::os
