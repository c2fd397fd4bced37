#pragma once
// What tun2socks does with Wintun when started with `-device tun://Varnel`: it creates
// its own new adapter named "Varnel" (it never opens an existing one; an older adapter
// of that name becomes "Varnel 2"), a moment after it starts, and the adapter goes
// when tun2socks exits.
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/sim/sim_machine.h"

namespace varnel::sim {

class Tun2SocksAdapters {
 public:
  // `appears_after_ms` on `clock` (at once when 0 or without a clock).
  Tun2SocksAdapters(SimMachine& machine, SimClock* clock, std::uint32_t appears_after_ms);
  ~Tun2SocksAdapters();
  Tun2SocksAdapters(const Tun2SocksAdapters&) = delete;
  Tun2SocksAdapters& operator=(const Tun2SocksAdapters&) = delete;

  // tun2socks started as process `id`.
  void Started(std::uint32_t id);

 private:
  void Create(std::uint32_t id);
  void Ended(std::uint32_t id);

  SimMachine& machine_;
  SimClock* clock_;
  const std::uint32_t delay_ms_;
  std::mutex mutex_;
  std::map<std::uint32_t, std::uint64_t> adapters_;  // tun2socks process -> its adapter's LUID
  std::vector<std::thread> threads_;
};

// The same, the adapter appearing as tun2socks starts, for hosts without a session
// clock; the machine's launch and exit observers are taken for it.
void InstallTun2SocksAdapters(SimMachine& machine);

}  // namespace varnel::sim
