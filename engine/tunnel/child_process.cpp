/*
 * Owns at most one launched process behind a mutex. Take hands the process out under the lock, so
 * Kill, Close and Replace can wait on it after releasing the lock, while the query methods answer
 * under the lock.
 */
#include "engine/tunnel/child_process.h"

namespace varnel {
namespace {

// Null does nothing. Otherwise it allows kCloseWaitMs (1500 ms) for a voluntary exit, then
// terminates and waits up to kCloseTerminateWaitMs (3000 ms) more, so one close can block about
// 4.5 s.
void CloseGently(std::unique_ptr<os::Process> process) {
  if (!process) return;
  if (!process->WaitForExit(ChildProcess::kCloseWaitMs)) {
    process->Terminate(ChildProcess::kKilledExitCode);
    process->WaitForExit(ChildProcess::kCloseTerminateWaitMs);
  }
}

}  // namespace

std::unique_ptr<os::Process> ChildProcess::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::move(process_);
}

void ChildProcess::Replace(std::unique_ptr<os::Process> process) {
  std::unique_ptr<os::Process> previous;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = std::move(process_);
    process_ = std::move(process);
  }
  // The old process is closed outside the lock, so readers on other threads are not held through
  // its waits.
  CloseGently(std::move(previous));
}

bool ChildProcess::IsAlive() {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_ != nullptr && process_->IsAlive();
}

bool ChildProcess::Present() {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_ != nullptr;
}

bool ChildProcess::HasExited() {
  std::lock_guard<std::mutex> lock(mutex_);
  return process_ != nullptr && !process_->IsAlive();
}

std::optional<std::uint32_t> ChildProcess::ExitCode() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!process_ || process_->IsAlive()) return std::nullopt;
  return process_->ExitCode();
}

std::optional<std::uint32_t> ChildProcess::Id() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!process_) return std::nullopt;
  return process_->Id();
}

void ChildProcess::Kill() {
  // Taking the process first empties the record before the grace wait begins.
  std::unique_ptr<os::Process> process = Take();
  if (!process) return;
  process->Terminate(kKilledExitCode);
  process->WaitForExit(kKillGraceMs);
}

void ChildProcess::Close() { CloseGently(Take()); }

}  // namespace varnel
