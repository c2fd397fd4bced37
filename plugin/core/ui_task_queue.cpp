/*
 * Workers append tasks to tasks_ under mutex_ and ask for one window message per batch; Drain, run
 * on the platform thread or on a worker whose post failed, swaps the deque out and runs it outside
 * mutex_, one drain at a time.
 */
#include "plugin/core/ui_task_queue.h"

#include <exception>

namespace varnel::plugin {

UiTaskQueue::UiTaskQueue(Poster poster, Logger log) : poster_(std::move(poster)), log_(std::move(log)) {}

void UiTaskQueue::RunGuarded(Task& task) {
  try {
    task();  // an empty task throws std::bad_function_call, logged like the rest
  } catch (const std::exception& error) {
    if (log_) log_(std::string("Exception in UI callback: ") + error.what());
  } catch (...) {
    if (log_) log_("Unknown exception in UI callback");
  }
}

void UiTaskQueue::Run(Task task) {
  if (!poster_) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return;
    }
    RunGuarded(task);
    return;
  }
  bool post = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    // One message covers every task queued until Drain clears post_pending_, so three quick Runs
    // post only once.
    if (!post_pending_) post = post_pending_ = true;
  }
  if (post && !poster_()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      post_pending_ = false;
    }
    Drain();
  }
}

std::size_t UiTaskQueue::Drain(const std::function<void(std::size_t)>& announce) {
  std::lock_guard<std::mutex> drain(drain_mutex_);
  std::deque<Task> batch;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    batch.swap(tasks_);
    post_pending_ = false;
  }
  if (announce) announce(batch.size());
  for (Task& task : batch) RunGuarded(task);
  return batch.size();
}

void UiTaskQueue::Close() {
  // Declared before the lock, so the dropped tasks are destroyed after mutex_ is released.
  std::deque<Task> dropped;
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
  dropped.swap(tasks_);
}

}  // namespace varnel::plugin
