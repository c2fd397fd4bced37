#pragma once
// Engine time that moves only when nothing else can: while any thread of this
// program is running or ready to run, the clock stands still; once every one of them
// waits, it jumps to the earliest moment one of them waits for. A session's outcome
// and every time in its report are then the same on an idle host and on a loaded one,
// and fixed waits cost no real time.
//
// Every timed wait of the simulated world must go through this clock (SleepMs,
// WaitFor); a thread blocked without a time limit is waiting for another thread.
#include <atomic>
#include <set>
#include <thread>

#include "tests/sim/sim_clock.h"

namespace varnel::sim {

class VirtualClock : public SimClock {
 public:
  VirtualClock();
  ~VirtualClock() override;
  VirtualClock(const VirtualClock&) = delete;
  VirtualClock& operator=(const VirtualClock&) = delete;

  std::uint64_t NowMs() override;
  void SleepMs(std::uint32_t ms) override;
  bool WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint32_t ms,
               const std::function<bool()>& done) override;
  void Settle() override;

 private:
  std::multiset<std::uint64_t>::iterator Register(std::uint64_t deadline);
  void Unregister(std::multiset<std::uint64_t>::iterator it);
  void Advance();

  std::mutex mutex_;
  std::condition_variable moved_;
  std::uint64_t now_ = 0;
  std::uint64_t activity_ = 0;  // bumped by every call, so a scan that raced one is redone
  std::multiset<std::uint64_t> deadlines_;
  std::multiset<std::condition_variable*> waiting_;  // WaitFor's, woken when the clock moves
  bool stopping_ = false;
  int settling_ = 0;            // threads in Settle
  std::uint64_t settled_ = 0;   // bumped each time they may go on
  std::atomic<long> advancer_tid_{0};
  std::thread advancer_;
};

}  // namespace varnel::sim
