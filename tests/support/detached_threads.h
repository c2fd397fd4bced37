#pragma once
// Detached threads that a test or driver must outlive: each counts until its work, and
// whatever the work held, is gone.
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace varnel::test {

class DetachedThreads {
 public:
  void Start(std::function<void()> work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++running_;
    }
    std::thread([this, work = std::move(work)]() mutable {
      work();
      work = nullptr;  // what the work shared (the plugin's state) goes here
      std::lock_guard<std::mutex> lock(mutex_);
      --running_;
      idle_.notify_all();
    }).detach();
  }
  void WaitForAll() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return running_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  int running_ = 0;
};

}  // namespace varnel::test
