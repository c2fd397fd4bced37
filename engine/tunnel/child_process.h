#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "engine/os/process_launcher.h"

namespace varnel {

// One launched external program (xray.exe or tun2socks.exe) of either engine. Its own
// mutex guards every read, replacement and kill: the connect worker's monitor reads
// the record while a stop kills it on another thread. The waits run outside the lock.
class ChildProcess {
 public:
  static constexpr std::uint32_t kKillGraceMs = 80;
  static constexpr std::uint32_t kCloseWaitMs = 1500;
  static constexpr std::uint32_t kCloseTerminateWaitMs = 3000;
  // A child ended by us reads as failed, never as a clean exit.
  static constexpr std::uint32_t kKilledExitCode = 1;

  ChildProcess() = default;
  ~ChildProcess() { Close(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Installs a launched process. A process the record still held is first given
  // kCloseWaitMs to end, then terminated.
  void Replace(std::unique_ptr<os::Process> process);
  // False when the record is empty.
  bool IsAlive();
  bool Present();
  // True when the record holds a process that has ended; an empty record has not.
  bool HasExited();
  std::optional<std::uint32_t> Id();
  // The exit code of a process that has ended; none while it runs or for an empty record.
  std::optional<std::uint32_t> ExitCode();
  // Terminates the process, waits kKillGraceMs for it and empties the record.
  void Kill();
  // Waits kCloseWaitMs for the process to end on its own, then terminates it and waits
  // kCloseTerminateWaitMs; empties the record.
  void Close();

 private:
  std::unique_ptr<os::Process> Take();

  std::mutex mutex_;
  std::unique_ptr<os::Process> process_;
};

}  // namespace varnel
