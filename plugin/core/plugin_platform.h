#pragma once
// What the plugin needs of its process and of Windows beyond the engine and the tunnel
// service: elevation, the window message that carries completions to the platform
// thread, the debugger output, the uplink's fingerprint, the engine it drives in its own
// process, its worker threads and its clock.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "engine/connection_manager.h"

namespace varnel::plugin {

class PluginPlatform {
 public:
  virtual ~PluginPlatform() = default;

  // The process token is elevated.
  virtual bool IsProcessElevated() = 0;
  // Starts this executable again through the UAC prompt with "--elevated" and asks the
  // calling thread's message loop to quit; false, with nothing done, when it could not.
  virtual bool RequestElevationRestart() = 0;
  // The debugger's output (OutputDebugStringA).
  virtual void DebugOutput(const std::string& text) = 0;
  // The id of a registered window message; 0 when it could not be registered.
  virtual std::uint32_t RegisterUiMessage(const std::string& name) = 0;
  // Posts `message` to the top-level window holding the view's window (which is a
  // child window); false when it could not be posted.
  virtual bool PostToTopLevelWindow(void* view_window, std::uint32_t message) = 0;

  // "<next hop>|<interface index>" of the physical default route; empty when none.
  virtual std::string PhysicalUplinkFingerprint() = 0;
  // A delay probe through the tunnel service's local SOCKS inbound; negative on failure.
  virtual int TunnelDelayProbe(std::uint16_t socks_port, const std::string& url) = 0;
  // The engine of this process, made on first call.
  virtual ConnectionManager& Manager() = 0;
  // Gives back what a tunnel session of a process that died left on the machine (its
  // undo journal); nothing when there is none or its writer still runs.
  virtual void RepairAbandonedSession() = 0;
  // Runs `work` on a new detached thread; false when no thread could be made.
  virtual bool StartDetached(std::function<void()> work) = 0;
  // The steady clock, in nanoseconds; never 0.
  virtual std::int64_t SteadyNowNs() = 0;
  // Sleeps until `instant`, or until WakeSleepers() finds `cancel` set.
  virtual void SleepUntilNs(std::int64_t instant, const std::atomic<bool>& cancel) = 0;
  // Ends the sleeps whose `cancel` is set.
  virtual void WakeSleepers() = 0;
};

// The platform of this build: Windows, or on the host a headless, unelevated process.
PluginPlatform& SystemPluginPlatform();
// The platform plugins use: the system's, or the one given (tests, drivers); null
// restores the system's.
PluginPlatform& CurrentPluginPlatform();
void UsePluginPlatform(PluginPlatform* platform);

// The parts every build shares: the engine of this process, threads, the steady clock.
class CommonPluginPlatform : public PluginPlatform {
 public:
  std::string PhysicalUplinkFingerprint() override;
  int TunnelDelayProbe(std::uint16_t socks_port, const std::string& url) override;
  ConnectionManager& Manager() override;
  void RepairAbandonedSession() override;
  bool StartDetached(std::function<void()> work) override;
  std::int64_t SteadyNowNs() override;
  void SleepUntilNs(std::int64_t instant, const std::atomic<bool>& cancel) override;
  void WakeSleepers() override;

 private:
  std::mutex sleep_mutex_;
  std::condition_variable sleep_wake_;
};

}  // namespace varnel::plugin
