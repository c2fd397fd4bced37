#include "tests/sim/virtual_clock.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace varnel::sim {
namespace {

// A waiter on someone else's condition looks at the clock at least this often.
constexpr auto kLostWakeUpGuard = std::chrono::milliseconds(20);

long ThisThreadId() { return static_cast<long>(syscall(SYS_gettid)); }

// A sleeping thread waits for something of this program (a lock, a condition, its own
// timer) rather than for the world outside: a write to a full pipe that the test
// runner drains, say, ends without any thread of ours, so time must not move under it.
bool WaitingOnAnotherThread(const char* tid) {
  const std::string path = std::string("/proc/self/task/") + tid + "/wchan";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return true;
  char text[64];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return true;
  text[n] = '\0';
  const std::string channel(text);
  // "0": the kernel does not say; nothing better than the state to go by.
  return channel == "0" || channel.rfind("futex", 0) == 0 || channel == "hrtimer_nanosleep" ||
         channel == "do_nanosleep";
}

// True when no thread of this program but `except` is running or ready to run (or in
// an uninterruptible wait, which ends by itself). The kernel marks a thread runnable
// the moment another wakes it, before it is given a core, so a loaded host shows it
// as busy rather than asleep.
bool OthersAsleep(long except, bool look_closer) {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return false;
  bool asleep = true;
  while (asleep) {
    const dirent* entry = readdir(tasks);
    if (entry == nullptr) break;
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    if (std::strtol(entry->d_name, nullptr, 10) == except) continue;
    const std::string path = std::string("/proc/self/task/") + entry->d_name + "/stat";
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;  // ended while we looked
    char text[512];
    const ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n <= 0) continue;
    text[n] = '\0';
    // "tid (name) S ...": the name may hold anything, the state follows its last ')'.
    const char* close = std::strrchr(text, ')');
    if (close == nullptr || close[1] == '\0') continue;
    const char state = close[2];
    if (state == 'R' || state == 'D') asleep = false;
    if (look_closer && state == 'S' && !WaitingOnAnotherThread(entry->d_name)) asleep = false;
  }
  closedir(tasks);
  return asleep;
}

}  // namespace

VirtualClock::VirtualClock() : advancer_([this] { Advance(); }) {}

VirtualClock::~VirtualClock() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  moved_.notify_all();
  advancer_.join();
}

std::uint64_t VirtualClock::NowMs() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++activity_;
  return now_;
}

std::multiset<std::uint64_t>::iterator VirtualClock::Register(std::uint64_t deadline) {
  ++activity_;
  return deadlines_.insert(deadline);
}

void VirtualClock::Unregister(std::multiset<std::uint64_t>::iterator it) {
  ++activity_;
  deadlines_.erase(it);
}

void VirtualClock::SleepMs(std::uint32_t ms) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (ms == 0) {
    ++activity_;
    return;
  }
  const std::uint64_t deadline = now_ + ms;
  const auto it = Register(deadline);
  moved_.wait(lock, [&] { return now_ >= deadline || stopping_; });
  Unregister(it);
}

bool VirtualClock::WaitFor(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, std::uint32_t ms,
                           const std::function<bool()>& done) {
  std::multiset<std::uint64_t>::iterator it;
  std::multiset<std::condition_variable*>::iterator listed;
  std::uint64_t deadline = 0;
  {
    std::lock_guard<std::mutex> clock_lock(mutex_);
    deadline = now_ + ms;
    it = Register(deadline);
    listed = waiting_.insert(&cv);
  }
  // The deadline stays registered until this thread has seen it pass, so the clock
  // cannot run on past it while this thread is yet to act on its time-out. Between
  // its look at the clock and its wait this thread runs, so the clock cannot move
  // there and the wake-up after a move is not lost.
  bool result = false;
  for (;;) {
    if (done()) {
      result = true;
      break;
    }
    bool over = false;
    {
      std::lock_guard<std::mutex> clock_lock(mutex_);
      ++activity_;
      over = now_ >= deadline || stopping_;
    }
    if (over) break;
    cv.wait_for(lock, kLostWakeUpGuard);
  }
  std::lock_guard<std::mutex> clock_lock(mutex_);
  waiting_.erase(listed);
  Unregister(it);
  return result;
}

void VirtualClock::Settle() {
  std::unique_lock<std::mutex> lock(mutex_);
  const std::uint64_t generation = settled_;
  ++settling_;
  ++activity_;
  moved_.wait(lock, [&] { return settled_ != generation || stopping_; });
  --settling_;
}

void VirtualClock::Advance() {
  advancer_tid_.store(ThisThreadId());
  const long self = advancer_tid_.load();
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopping_) return;
      seen = activity_;
      const bool due = settling_ > 0 || (!deadlines_.empty() && *deadlines_.begin() > now_);
      if (!due) seen = UINT64_MAX;
    }
    if (seen == UINT64_MAX || !OthersAsleep(self, false) || !OthersAsleep(self, true)) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
      continue;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    if (activity_ != seen) continue;
    if (settling_ > 0) {
      // Everyone else waits again: the moment is done with, and time stays.
      ++settled_;
      ++activity_;
      moved_.notify_all();
      continue;
    }
    if (deadlines_.empty() || *deadlines_.begin() <= now_) continue;
    now_ = *deadlines_.begin();
    ++activity_;
    moved_.notify_all();
    // Held under the clock's lock: a waiter leaves the list under it before its
    // condition variable can go.
    for (std::condition_variable* cv : waiting_) cv->notify_all();
  }
}

}  // namespace varnel::sim
