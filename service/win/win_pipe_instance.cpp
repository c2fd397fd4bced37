#include "service/win/win_pipe_instance.h"

#include "ipc/win/handle_io.h"
#include "service/win/pipe_server_win.h"

namespace varnel::service {

bool WinPipeInstance::ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) {
  DWORD error = 0;
  return ipc::win::ReadHandle(pipe_.get(), buffer, count, got, &error);
}

bool WinPipeInstance::WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) {
  DWORD error = 0;
  return ipc::win::WriteHandle(pipe_.get(), buffer, count, written, &error);
}

bool WinPipeInstance::VerifyCaller() { return service::VerifyCaller(pipe_.get()); }

void WinPipeInstance::Flush() { FlushFileBuffers(pipe_.get()); }

void WinPipeInstance::DisconnectAndClose() {
  if (!pipe_.valid()) return;
  DisconnectNamedPipe(pipe_.get());
  pipe_.reset();
}

}  // namespace varnel::service
