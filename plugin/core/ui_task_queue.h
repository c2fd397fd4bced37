#pragma once
// Completions and status events leave on the platform thread: a worker queues them, in
// order, and asks the window to run them (the registered message posted to the
// application's top-level window); the window procedure drains the queue. A worker never
// waits for the platform thread. Without a window they run at once on the caller.
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>

namespace varnel::plugin {

class UiTaskQueue {
 public:
  using Task = std::function<void()>;
  // Posts the registered message to the window; false when it could not be posted.
  using Poster = std::function<bool()>;
  using Logger = std::function<void(const std::string&)>;

  // A null poster: no window, every task runs on its caller.
  UiTaskQueue(Poster poster, Logger log);
  UiTaskQueue(const UiTaskQueue&) = delete;
  UiTaskQueue& operator=(const UiTaskQueue&) = delete;

  // Runs `task` on the platform thread after every task queued before it. When the window
  // cannot be told (it is gone), the queue is run here and now, still in order, so no
  // reply is lost.
  void Run(Task task);
  // On the platform thread, for the registered message: runs what is queued, in order,
  // and returns how many ran. A task that throws is logged; the next one runs.
  // `announce`, when given, is told the count before the first task runs.
  std::size_t Drain(const std::function<void(std::size_t)>& announce = nullptr);
  // Drops what is queued without running it; later tasks are dropped too.
  void Close();

 private:
  void RunGuarded(Task& task);

  const Poster poster_;
  const Logger log_;
  std::mutex mutex_;
  std::deque<Task> tasks_;
  bool post_pending_ = false;  // a message is on its way: no need for another
  bool closed_ = false;
  // One drain at a time: the window's, or a worker's when the window is gone.
  std::mutex drain_mutex_;
};

}  // namespace varnel::plugin
