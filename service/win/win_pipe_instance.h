#pragma once
#include <windows.h>

#include "engine/os/win/unique_handle.h"
#include "service/pipe_instance.h"

namespace varnel::service {

// One server-side instance of the service's pipe; owns the handle.
class WinPipeInstance : public PipeInstance {
 public:
  explicit WinPipeInstance(HANDLE pipe) : pipe_(pipe) {}

  bool ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) override;
  bool WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) override;
  bool VerifyCaller() override;
  void Flush() override;
  void DisconnectAndClose() override;

  HANDLE handle() const { return pipe_.get(); }

 private:
  os::win::UniqueHandle pipe_;
};

}  // namespace varnel::service
