#pragma once
#include <cstdint>

namespace varnel::os {

// An IPv4 address or mask with the first dotted byte most significant (1.2.3.4 is
// 0x01020304), whatever byte order the system keeps it in.
using Ipv4 = std::uint32_t;

}  // namespace varnel::os
