#pragma once
// Memory the system hands out to be freed with LocalFree (converted security
// descriptors, SID strings); freed when the owner goes.
#include <windows.h>

#include <memory>

namespace varnel::os::win {

struct LocalFreeDeleter {
  void operator()(void* memory) const { LocalFree(memory); }
};
using LocalMemory = std::unique_ptr<void, LocalFreeDeleter>;

}  // namespace varnel::os::win
