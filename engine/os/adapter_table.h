#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace varnel::os {

struct AdapterInfo {
  std::string friendly_name;  // UTF-8
  std::uint32_t if_index = 0;
  std::uint64_t luid = 0;
};

// The machine's network adapters.
class AdapterTable {
 public:
  virtual ~AdapterTable() = default;
  // Empty when the table cannot be read.
  virtual std::vector<AdapterInfo> ListAdapters() = 0;
};

}  // namespace varnel::os
