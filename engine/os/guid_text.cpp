/*
 * Compares GUIDs field by field and prints them in the braced, upper-case hexadecimal form.
 */
#include <cstdio>

#include "engine/os/filter_engine.h"

namespace varnel::os {

bool operator==(const Guid& a, const Guid& b) {
  if (a.data1 != b.data1 || a.data2 != b.data2 || a.data3 != b.data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.data4[i] != b.data4[i]) return false;
  }
  return true;
}

std::string GuidText(const Guid& g) {
  // The braced form is 38 characters; with its terminator it fits in 40.
  char text[40];
  std::snprintf(text, sizeof(text), "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

}  // namespace varnel::os
