/*
 * Adds and removes tunnel adapters on the SimNetwork as tun2socks processes start and end.
 * Tun2SocksAdapters is told of each start through Started. It creates the adapter at once or, with
 * a delay and a clock, on a thread that sleeps first, and it removes the adapter through the
 * machine's exit observer. InstallTun2SocksAdapters does the same without a class: its launch and
 * exit observers share a map that they keep alive.
 */
#include "tests/sim/sim_tun2socks.h"

#include <memory>

namespace varnel::sim {

Tun2SocksAdapters::Tun2SocksAdapters(SimMachine& machine, SimClock* clock, std::uint32_t appears_after_ms)
    : machine_(machine), clock_(clock), delay_ms_(appears_after_ms) {
  // The observer captures this; the destructor clears it after the threads are joined.
  machine_.processes.SetExitObserver([this](std::uint32_t id) { Ended(id); });
}

// The threads are moved out under the lock and joined without it, because each thread's Create
// takes mutex_. Joining with the lock held would deadlock.
Tun2SocksAdapters::~Tun2SocksAdapters() {
  std::vector<std::thread> joining;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    joining.swap(threads_);
  }
  for (std::thread& t : joining) t.join();
  machine_.processes.SetExitObserver(nullptr);
}

void Tun2SocksAdapters::Started(std::uint32_t id) {
  if (delay_ms_ == 0 || clock_ == nullptr) {
    Create(id);
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // One thread per delayed start, joined only by the destructor.
  threads_.emplace_back([this, id] {
    clock_->SleepMs(delay_ms_);
    Create(id);
  });
}

// A zero LUID means no adapter was created, and nothing is recorded.
void Tun2SocksAdapters::Create(std::uint32_t id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::uint64_t luid = machine_.network.CreateTunnelAdapter();
    if (luid == 0) return;
    adapters_[id] = luid;
  }
  // Ended before its adapter was up: the adapter goes with it. (The process table's
  // lock is taken only after ours is let go; its exit observer takes them the other way.)
  const std::optional<SimProcessState> process = machine_.processes.FindProcess(id);
  // The exit observer may have run for this id before the adapter was recorded, and then it found
  // nothing to remove.
  if (!process || !process->alive) Ended(id);
}

// Ids with no adapter are ignored, so exits of other processes and repeat calls change nothing.
void Tun2SocksAdapters::Ended(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = adapters_.find(id);
  if (it == adapters_.end()) return;
  machine_.network.RemoveAdapter(it->second);
  adapters_.erase(it);
}

void InstallTun2SocksAdapters(SimMachine& machine) {
  struct State {
    std::mutex mutex;
    std::map<std::uint32_t, std::uint64_t> adapters;
  };
  // Shared, so the map lives as long as either observer closure does.
  auto state = std::make_shared<State>();
  machine.processes.SetLaunchObserver([&machine, state](const os::LaunchRequest& request, std::uint32_t id) {
    // Any command line that contains "tun2socks.exe" counts.
    if (request.command_line.find("tun2socks.exe") == std::string::npos) return;
    std::lock_guard<std::mutex> lock(state->mutex);
    if (const std::uint64_t luid = machine.network.CreateTunnelAdapter()) state->adapters[id] = luid;
  });
  machine.processes.SetExitObserver([&machine, state](std::uint32_t id) {
    std::lock_guard<std::mutex> lock(state->mutex);
    const auto it = state->adapters.find(id);
    if (it == state->adapters.end()) return;
    machine.network.RemoveAdapter(it->second);
    state->adapters.erase(it);
  });
}

}  // namespace varnel::sim
