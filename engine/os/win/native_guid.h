/*
 * Copies the engine's portable Guid into the platform GUID field by field, so values keep their
 * numeric meaning.
 */
#pragma once
#include <windows.h>

#include "engine/os/filter_engine.h"

namespace varnel::os::win {

inline GUID ToNativeGuid(const Guid& g) {
  GUID out;
  out.Data1 = g.data1;
  out.Data2 = g.data2;
  out.Data3 = g.data3;
  for (int i = 0; i < 8; ++i) out.Data4[i] = g.data4[i];
  return out;
}

}  // namespace varnel::os::win
