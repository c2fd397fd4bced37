#pragma once
#include <windows.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/os/process_launcher.h"
#include "engine/os/win/unique_handle.h"

namespace varnel::os::win {

// A job that ends every process in it when its last handle closes; empty when the
// system refuses one.
UniqueHandle CreateKillOnCloseJob();

// The process token's elevation (true for the service's LocalSystem token).
bool ProcessIsElevated();
// The running account's SID (a copy of the token's); empty when unreadable.
std::vector<unsigned char> CurrentUserSid();
// Owned by `user`, by the system or by the administrators: nobody else can have made it so.
bool OwnedByUs(const std::filesystem::path& path, PSID user);

class WinProcess : public Process {
 public:
  // `job`, when given, is the kill-on-close job the process runs in: it ends with this
  // object, or with our process.
  WinProcess(UniqueHandle process, UniqueHandle thread, std::uint32_t id, UniqueHandle job = UniqueHandle())
      : process_(std::move(process)), thread_(std::move(thread)), id_(id), job_(std::move(job)) {}
  std::uint32_t Id() const override { return id_; }
  bool IsAlive() override;
  void Terminate(std::uint32_t exit_code) override;
  bool WaitForExit(std::uint32_t timeout_ms) override;
  std::optional<std::uint32_t> ExitCode() override;
  std::optional<std::string> ImagePath() override;

 private:
  UniqueHandle process_;
  UniqueHandle thread_;
  std::uint32_t id_;
  UniqueHandle job_;  // last, so it closes after the process handle
};

class WinOutputPipe : public OutputPipe {
 public:
  explicit WinOutputPipe(UniqueHandle read_end) : read_end_(std::move(read_end)) {}
  std::size_t Read(char* buffer, std::size_t capacity) override;

 private:
  UniqueHandle read_end_;
};

std::string WideToUtf8(const wchar_t* text, size_t length);
// A UTF-8 text as a writable, zero-terminated UTF-16 buffer (CreateProcessW may write
// into its command line).
std::vector<wchar_t> Utf8ToWideBuffer(const std::string& text);
// CreateProcessW takes at most 32,767 characters with the terminator; a longer line is
// refused here, as Windows refuses it (Wine does not, and misbehaves).
constexpr std::size_t kMaxCommandLine = 32767;
constexpr DWORD kCommandLineTooLong = ERROR_FILENAME_EXCED_RANGE;
// A UTF-8 command line as CreateProcessW's buffer; false (error kCommandLineTooLong)
// when it is longer than the call takes.
bool WideCommandLine(const std::string& utf8, std::vector<wchar_t>* out);

}  // namespace varnel::os::win
