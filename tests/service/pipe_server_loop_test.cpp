#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "service/pipe_server.h"
#include "tests/ipc/memory_stream.h"
#include "tests/support/log_capture.h"

namespace {

using ::testing::ElementsAre;
using varnel::service::PipeInstance;
using varnel::service::RunServerLoop;
using varnel::service::WakeServer;

// Plays back a script of instance creations and client waits; sets the stop flag when
// the script runs out.
class ScriptedListener : public varnel::service::PipeListener {
 public:
  enum Step { kCreateFails, kClientConnects, kWaitFails };
  ScriptedListener(std::deque<Step> steps, std::atomic<bool>* stop) : steps_(std::move(steps)), stop_(stop) {}

  std::unique_ptr<PipeInstance> Create(bool first, std::uint32_t* error) override {
    events.push_back(first ? "create first" : "create next");
    if (!steps_.empty() && steps_.front() == kCreateFails) {
      Advance();
      *error = create_errors.empty() ? 1450 : create_errors.front();
      if (!create_errors.empty()) create_errors.pop_front();
      return nullptr;
    }
    return std::make_unique<varnel::test::MemoryPipeInstance>("");
  }
  bool WaitForClient(PipeInstance&) override {
    events.push_back("wait");
    const bool connected = steps_.front() == kClientConnects;
    Advance();
    return connected;
  }
  void Sleep(std::uint32_t ms) override { events.push_back("sleep " + std::to_string(ms)); }

  std::vector<std::string> events;
  std::deque<std::uint32_t> create_errors;  // by default 1450, a lack of resources

 private:
  void Advance() {
    steps_.pop_front();
    if (steps_.empty()) stop_->store(true);
  }
  std::deque<Step> steps_;
  std::atomic<bool>* stop_;
};

TEST(RunServerLoopTest, ReturnsAtOnceWhenStopIsAlreadySet) {
  std::atomic<bool> stop{true};
  ScriptedListener listener({}, &stop);
  RunServerLoop(&stop, listener, [](PipeInstance&) { FAIL(); });
  EXPECT_TRUE(listener.events.empty());
}

TEST(RunServerLoopTest, RetriesAfterFailuresAndServesEachClient) {
  varnel::test::LogCapture log;
  std::atomic<bool> stop{false};
  ScriptedListener listener({ScriptedListener::kCreateFails, ScriptedListener::kClientConnects,
                             ScriptedListener::kWaitFails, ScriptedListener::kClientConnects},
                            &stop);
  int served = 0;
  RunServerLoop(&stop, listener, [&](PipeInstance&) { ++served; });
  EXPECT_EQ(served, 2);
  // Each wait's instance is replaced before its client is let go or it is dropped.
  EXPECT_THAT(listener.events, ElementsAre("create first", "sleep 500", "create first", "wait", "create next", "wait",
                                           "create next", "sleep 100", "wait", "create next"));
  EXPECT_THAT(log.Messages(), ElementsAre("CreateNamedPipe failed: 1450"));
}

TEST(RunServerLoopTest, ANameHeldByAnotherProcessIsSaidOncePerSpell) {
  varnel::test::LogCapture log;
  std::atomic<bool> stop{false};
  using L = ScriptedListener;
  ScriptedListener listener({L::kCreateFails, L::kCreateFails, L::kClientConnects, L::kCreateFails, L::kCreateFails},
                            &stop);
  listener.create_errors = {5, 231, 231, 1450};
  RunServerLoop(&stop, listener, [](PipeInstance&) {});
  // Only a first instance's failure means another process has the name; the next
  // instance's 231 (both ours busy) and a lack of resources do not.
  EXPECT_THAT(log.Messages(),
              ElementsAre("CreateNamedPipe failed: 5", "IPC pipe name held by another process; not serving until it is free",
                          "CreateNamedPipe failed: 231", "CreateNamedPipe failed: 231", "CreateNamedPipe failed: 1450"));
}

// A listener whose wait blocks until a client connects from another thread, as
// ConnectNamedPipe does; Connect() fails while no instance is listening.
class BlockingListener : public varnel::service::PipeListener {
 public:
  std::unique_ptr<PipeInstance> Create(bool, std::uint32_t*) override {
    return std::make_unique<varnel::test::MemoryPipeInstance>("");
  }
  bool WaitForClient(PipeInstance&) override {
    std::unique_lock<std::mutex> lock(mutex_);
    listening_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return connected_; });
    connected_ = false;
    listening_ = false;
    return true;
  }
  void Sleep(std::uint32_t) override {}

  // 0 when a waiting instance took the connection, else 2 (no pipe).
  std::uint32_t Connect() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!listening_ || connected_) return 2;
    connected_ = true;
    changed_.notify_all();
    return 0;
  }
  void WaitUntilListening() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return listening_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool listening_ = false;
  bool connected_ = false;
};

TEST(RunServerLoopTest, WakeReleasesALoopBlockedOnItsWait) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<bool> stop{false};
    BlockingListener listener;
    std::atomic<int> served{0};
    std::thread loop([&] { RunServerLoop(&stop, listener, [&](PipeInstance&) { ++served; }); });
    if (round % 2 == 0) listener.WaitUntilListening();  // odd rounds race the loop's start
    stop.exchange(true);
    WakeServer([&] { return listener.Connect(); },
               [](std::uint32_t) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    loop.join();
    EXPECT_LE(served, 1);
  }
}

// The name as Windows keeps it: held while any instance of it is open. Between two
// instances any local program could create it and keep the service off it for good.
class NameKeepingListener : public varnel::service::PipeListener {
 public:
  explicit NameKeepingListener(std::atomic<bool>* stop) : stop_(stop) {}
  class Instance : public varnel::test::MemoryPipeInstance {
   public:
    explicit Instance(NameKeepingListener& owner) : MemoryPipeInstance(""), owner_(owner) { ++owner_.open; }
    ~Instance() override { owner_.Closed(); }

   private:
    NameKeepingListener& owner_;
  };
  std::unique_ptr<PipeInstance> Create(bool first, std::uint32_t* error) override {
    if (first != (open == 0)) ++wrong_first_flags;  // Windows refuses a "first" beside another
    if (open >= 2) {
      *error = 231;
      return nullptr;
    }
    return std::make_unique<Instance>(*this);
  }
  bool WaitForClient(PipeInstance&) override {
    if (++clients == 100) stop_->store(true);
    return clients % 7 != 0;  // now and then a client that went before it was served
  }
  void Sleep(std::uint32_t) override {}
  void Closed() {
    if (--open == 0 && !stop_->load()) ++free_moments;
  }

  int open = 0;
  int clients = 0;
  int free_moments = 0;
  int wrong_first_flags = 0;

 private:
  std::atomic<bool>* stop_;
};

TEST(RunServerLoopTest, TheNameIsNeverFreeWhileTheLoopRuns) {
  std::atomic<bool> stop{false};
  NameKeepingListener listener(&stop);
  int served = 0;
  RunServerLoop(&stop, listener, [&](PipeInstance&) { ++served; });
  EXPECT_EQ(listener.clients, 100);
  EXPECT_EQ(served, 100 - 100 / 7);
  EXPECT_EQ(listener.free_moments, 0);
  EXPECT_EQ(listener.wrong_first_flags, 0);
}

struct WakeCase {
  std::vector<std::uint32_t> results;  // what each open attempt gives; the last repeats
  int attempts;
  int sleeps;
};

TEST(WakeServerTest, StopsOnSuccessOrABusyPipeAndGivesUpAfterTwentyTries) {
  const WakeCase cases[] = {
      {{0}, 1, 0},          // connected: the loop's wait ends
      {{231}, 1, 0},        // busy: the loop sees the flag after its exchange
      {{2, 2, 0}, 3, 2},    // pipe briefly absent
      {{2}, 20, 19},        // the loop sleeps after a creation failure
  };
  for (const WakeCase& c : cases) {
    int attempts = 0;
    int sleeps = 0;
    WakeServer(
        [&] {
          const std::size_t i = std::min<std::size_t>(attempts++, c.results.size() - 1);
          return c.results[i];
        },
        [&](std::uint32_t ms) {
          EXPECT_EQ(ms, 50u);
          ++sleeps;
        });
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(sleeps, c.sleeps);
  }
}

}  // namespace
