#include "service/win/win_pipe_instance.h"

#include "service/win/pipe_server_win.h"

namespace varnel::service {

bool WinPipeInstance::ReadSome(void* buffer, std::uint32_t count, std::uint32_t* got) {
  DWORD read = 0;
  const BOOL ok = ReadFile(pipe_.get(), buffer, count, &read, nullptr);
  *got = read;
  return ok != FALSE;
}

bool WinPipeInstance::WriteSome(const void* buffer, std::uint32_t count, std::uint32_t* written) {
  DWORD accepted = 0;
  const BOOL ok = WriteFile(pipe_.get(), buffer, count, &accepted, nullptr);
  *written = accepted;
  return ok != FALSE;
}

bool WinPipeInstance::VerifyCaller() { return service::VerifyCaller(pipe_.get()); }

void WinPipeInstance::Flush() { FlushFileBuffers(pipe_.get()); }

void WinPipeInstance::DisconnectAndClose() {
  if (!pipe_.valid()) return;
  DisconnectNamedPipe(pipe_.get());
  pipe_.reset();
}

}  // namespace varnel::service
