/*
 * Records which process this is as id, creation time and image name, and later tests a recorded
 * owner against the current process or the process table. A creation time that is nonzero on both
 * sides keeps a reused id from counting as the same process.
 */
#include "engine/support/process_owner.h"

#include <algorithm>

namespace varnel {
namespace {

// Folds only the bytes A to Z, by adding 32; every other byte, non-ASCII ones included, stays as
// it is.
std::string LowerAscii(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return text;
}

}  // namespace

ProcessOwner CurrentProcessOwner(os::ProcessLauncher& processes) {
  ProcessOwner owner;
  owner.pid = processes.CurrentProcessId();
  owner.created = processes.CurrentProcessCreationTime();
  for (const os::ProcessEntry& entry : processes.Snapshot()) {
    if (entry.id == owner.pid) owner.exe = entry.exe_name;
  }
  return owner;
}

bool IsCurrentProcess(os::ProcessLauncher& processes, const ProcessOwner& owner) {
  if (owner.pid != processes.CurrentProcessId()) return false;
  return owner.created == 0 || owner.created == processes.CurrentProcessCreationTime();
}

bool OwnerStillRuns(os::ProcessLauncher& processes, const ProcessOwner& owner) {
  for (const os::ProcessEntry& entry : processes.Snapshot()) {
    if (entry.id != owner.pid) continue;
    if (owner.created != 0 && entry.creation_time != 0 && entry.creation_time != owner.created) return false;
    return owner.exe.empty() || LowerAscii(entry.exe_name) == LowerAscii(owner.exe);
  }
  return false;
}

}  // namespace varnel
