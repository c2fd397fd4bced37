/*
 * Selects the plugin platform in effect and supplies the shared parts of CommonPluginPlatform. A
 * pointer set with UsePluginPlatform overrides the system platform, and storing null restores it.
 * Machine work goes through the system Os, while sleepers wait on a condition variable that
 * WakeSleepers rouses after cancellation is set.
 */
#include "plugin/core/plugin_platform.h"

#include <atomic>
#include <chrono>
#include <system_error>
#include <thread>

#include "engine/os/system_os.h"
#include "engine/probe/delay_probe.h"
#include "engine/tunnel/route_probes.h"
#include "engine/tunnel/undo_replay.h"

namespace varnel::plugin {
namespace {

// The pointer is atomic, so one thread can swap it while another reads it without a data race; the
// platform it points to is not owned here.
std::atomic<PluginPlatform*> g_platform{nullptr};

}  // namespace

PluginPlatform& CurrentPluginPlatform() {
  // Loaded once, so the null test and the returned reference use the same value.
  PluginPlatform* platform = g_platform.load();
  return platform != nullptr ? *platform : SystemPluginPlatform();
}

void UsePluginPlatform(PluginPlatform* platform) { g_platform.store(platform); }

std::string CommonPluginPlatform::PhysicalUplinkFingerprint() {
  return GetPhysicalUplinkFingerprint(os::SystemOs());
}

int CommonPluginPlatform::TunnelDelayProbe(std::uint16_t socks_port, const std::string& url) {
  return TunnelSocksDelayProbe(os::SystemOs(), socks_port, url);
}

ConnectionManager& CommonPluginPlatform::Manager() { return ConnectionManager::Instance(); }

void CommonPluginPlatform::RepairAbandonedSession() { ReplayUndoJournal(os::SystemOs()); }

bool CommonPluginPlatform::StartDetached(std::function<void()> work) {
  try {
    // std::thread throws system_error when a thread cannot be started, which is reported as false;
    // a started thread is detached and never joined.
    std::thread(std::move(work)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

std::int64_t CommonPluginPlatform::SteadyNowNs() {
  // Offset by one so that no real instant reads as "stopped" (0).
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
             .count() +
         1;
}

void CommonPluginPlatform::SleepUntilNs(std::int64_t instant, const std::atomic<bool>& cancel) {
  const std::int64_t now = SteadyNowNs();
  // An instant already reached returns at once, without taking the lock.
  if (instant <= now) return;
  std::unique_lock<std::mutex> lock(sleep_mutex_);
  // Returns at the deadline, or earlier once a notify finds cancel true; the predicate also sends
  // spurious wakeups back to waiting. An instant 5 ms ahead waits at most 5 ms.
  sleep_wake_.wait_for(lock, std::chrono::nanoseconds(instant - now), [&cancel] { return cancel.load(); });
}

void CommonPluginPlatform::WakeSleepers() {
  // Under the lock: a sleeper between its look at `cancel` and its wait is not missed.
  std::lock_guard<std::mutex> lock(sleep_mutex_);
  // Every sleeper wakes, checks its own cancel flag and waits again if that flag is still false.
  sleep_wake_.notify_all();
}

}  // namespace varnel::plugin
