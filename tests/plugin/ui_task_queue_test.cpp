/*
 * Tests UiTaskQueue, which collects tasks from any thread and runs them where its post callback
 * sends them. Run queues a task and calls the post callback, and the receiving side runs the
 * queued tasks by calling Drain. PlatformThread stands in for a window's message loop: each
 * successful Post adds one pending message, and the loop answers each message with one Drain. The
 * tests check per-worker order, running on the caller when there is no callback, falling back to
 * the caller when posting fails, logging of failing tasks, Close, and one post per burst of Run
 * calls.
 */
#include "plugin/core/ui_task_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using varnel::plugin::UiTaskQueue;

// A platform thread with a message loop: a posted message makes it drain the queue.
class PlatformThread {
 public:
  // thread_ is declared last, so mutex_, wake_, messages_, quit_ and queue_ are all initialized
  // before Loop starts reading them on the new thread.
  PlatformThread() : thread_([this] { Loop(); }) {}
  ~PlatformThread() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Setting quit_ does not drop pending messages: Loop returns only once messages_ is zero, so
      // Drain calls still owed are made before join returns.
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  bool Post() {
    std::lock_guard<std::mutex> lock(mutex_);
    // While refuse_posts is set, Post returns false without counting a message, which lets a test
    // simulate a window that can no longer receive messages.
    if (refuse_posts) return false;
    ++messages_;
    ++posted;
    wake_.notify_all();
    return true;
  }
  // Must be called before any Run that posts, otherwise Loop would call Drain through a null
  // pointer.
  void Attach(UiTaskQueue* queue) { queue_ = queue; }
  std::thread::id id() const { return thread_.get_id(); }
  bool refuse_posts = false;
  int posted = 0;

 private:
  void Loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return quit_ || messages_ > 0; });
      // A quit request with messages still pending keeps looping, so every posted message gets its
      // Drain.
      if (messages_ == 0 && quit_) return;
      --messages_;
      // The lock is released around Drain so tasks, and other threads calling Post, can take
      // mutex_ without deadlocking.
      lock.unlock();
      queue_.load()->Drain();
      lock.lock();
    }
  }
  std::mutex mutex_;
  std::condition_variable wake_;
  int messages_ = 0;
  bool quit_ = false;
  // Atomic because Attach writes it on the test thread while Loop reads it on the platform thread.
  std::atomic<UiTaskQueue*> queue_{nullptr};
  std::thread thread_;
};

TEST(UiTaskQueue, TasksOfEachWorkerRunOnThePlatformThreadInTheirOrder) {
  auto platform = std::make_unique<PlatformThread>();
  UiTaskQueue queue([&] { return platform->Post(); }, nullptr);
  platform->Attach(&queue);
  std::mutex seen_mutex;
  std::map<int, std::vector<int>> seen;
  std::atomic<int> off_platform{0};
  std::atomic<int> ran{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        queue.Run([&, w, i] {
          if (std::this_thread::get_id() != platform->id()) ++off_platform;
          std::lock_guard<std::mutex> lock(seen_mutex);
          seen[w].push_back(i);
          ++ran;
        });
      }
    });
  }
  for (std::thread& t : workers) t.join();
  // Polls for up to about 5000 ms until all 4 × 200 = 800 tasks have run.
  for (int i = 0; i < 5000 && ran.load() < 800; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(ran.load(), 800);
  EXPECT_EQ(off_platform.load(), 0);
  for (const auto& [worker, order] : seen) {
    std::vector<int> expected(200);
    for (int i = 0; i < 200; ++i) expected[i] = i;
    EXPECT_EQ(order, expected) << "worker " << worker;
  }
  // platform was declared before queue and would otherwise be destroyed after it.
  platform.reset();  // its last messages drain a queue that still exists
}

TEST(UiTaskQueue, WithoutAWindowTasksRunOnTheirCaller) {
  UiTaskQueue queue(nullptr, nullptr);
  std::thread::id ran_on;
  queue.Run([&] { ran_on = std::this_thread::get_id(); });
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  // Drain returns the number of tasks it ran; with no callback nothing was ever queued, so 0.
  EXPECT_EQ(queue.Drain(), 0u);
}

TEST(UiTaskQueue, AWindowThatCannotBeToldRunsTheQueueAtOnceInOrder) {
  std::vector<int> order;
  bool accept = true;
  UiTaskQueue queue([&] { return accept; }, nullptr);
  // With accept true, the first Run posts; the second only queues, since a message is already
  // pending.
  queue.Run([&] { order.push_back(1); });  // posted, waiting for the window
  queue.Run([&] { order.push_back(2); });  // the message is already on its way
  EXPECT_TRUE(order.empty());
  accept = false;
  // Post now returns false, and Drain still runs both queued tasks, 1 then 2.
  EXPECT_EQ(queue.Drain(), 2u);
  queue.Run([&] { order.push_back(3); });  // the window is gone: now, here
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(UiTaskQueue, FailingTasksAreLoggedAndTheRestRuns) {
  std::vector<std::string> logged;
  UiTaskQueue queue([] { return true; }, [&](const std::string& line) { logged.push_back(line); });
  int ran = 0;
  queue.Run([] { throw std::runtime_error("boom"); });
  queue.Run([] { throw 7; });
  queue.Run(UiTaskQueue::Task());
  queue.Run([&] { ++ran; });
  // All four tasks are counted, including the three that fail; only the last one increments ran.
  EXPECT_EQ(queue.Drain(), 4u);
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[0], "Exception in UI callback: boom");
  EXPECT_EQ(logged[1], "Unknown exception in UI callback");
  // The empty Task is logged with the same prefix; only that prefix is compared.
  EXPECT_EQ(logged[2].rfind("Exception in UI callback: ", 0), 0u);
}

TEST(UiTaskQueue, AfterCloseNothingQueuedOrLaterRuns) {
  int ran = 0;
  UiTaskQueue queue([] { return true; }, nullptr);
  queue.Run([&] { ++ran; });
  queue.Close();
  queue.Run([&] { ++ran; });
  // Close discarded the task queued before it, and the Run after it queued nothing, so Drain finds
  // 0 tasks.
  EXPECT_EQ(queue.Drain(), 0u);
  EXPECT_EQ(ran, 0);
}

TEST(UiTaskQueue, OneMessageIsPostedForABurst) {
  std::atomic<int> posts{0};
  UiTaskQueue queue([&] { ++posts; return true; }, nullptr);
  for (int i = 0; i < 10; ++i) queue.Run([] {});
  // Ten Run calls before any Drain produce a single post; after Drain empties the queue, the next
  // Run posts again.
  EXPECT_EQ(posts.load(), 1);
  queue.Drain();
  queue.Run([] {});
  EXPECT_EQ(posts.load(), 2);
}

}  // namespace
