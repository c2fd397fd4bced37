#pragma once
// Scriptable engines for the connection manager's tests.
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/proxy/proxy_engine.h"
#include "engine/tunnel/tunnel_engine.h"

namespace varnel::test {

// Records calls; Start launches a worker that ends the session (running the exit
// callback) when Stop is called or when EndSession() is.
class FakeTunnel : public TunnelEngine {
 public:
  std::string start_result;
  // The session ends (its exit callback runs) before Start returns.
  bool end_at_start = false;
  std::atomic<bool> connected{false};
  std::atomic<bool> adapter_listed{false};
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};
  std::vector<std::string> configs;

  ~FakeTunnel() override { Stop(); }

  std::string Start(const std::string& config) override {
    Stop();
    ++starts;
    configs.push_back(config);
    if (!start_result.empty()) return start_result;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ending_ = false;
    }
    worker_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      ended_.wait(lock, [this] { return ending_; });
      lock.unlock();
      connected = false;
      if (exit_callback_) exit_callback_();
    });
    if (end_at_start) {
      EndSession();
      worker_.join();
    }
    return std::string();
  }
  void Stop() override {
    ++stops;
    EndSession();
    if (worker_.joinable()) worker_.join();
  }
  // A session that ends on its own (a child process exited).
  void EndSession() {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    ended_.notify_all();
  }
  void JoinWorker() {
    if (worker_.joinable()) worker_.join();
  }
  bool IsConnected() const override { return connected; }
  bool IsTunnelAdapterListed() override { return adapter_listed; }
  void GetTrafficStats(std::uint64_t* up, std::uint64_t* down) override {
    *up = uplink;
    *down = downlink;
  }
  std::atomic<std::uint64_t> uplink{11};
  std::atomic<std::uint64_t> downlink{22};
  void SetExitCallback(std::function<void()> callback) override { exit_callback_ = std::move(callback); }
  int MeasureConnectedDelay(const std::string&) override { return 42; }
  void FinalCleanup() override { ++final_cleanups; connected = false; }
  std::atomic<int> final_cleanups{0};

 private:
  std::function<void()> exit_callback_;
  std::thread worker_;
  std::mutex mutex_;
  std::condition_variable ended_;
  bool ending_ = true;
};

class FakeProxy : public ProxyEngine {
 public:
  bool start_result = true;
  std::atomic<int> starts{0};
  std::atomic<int> stops{0};

  std::string Start(const std::string&) override {
    ++starts;
    return start_result ? std::string() : std::string(kProxyStartFailed);
  }
  void Stop() override { ++stops; }
  void GetTrafficStats(std::uint64_t* up, std::uint64_t* down) override {
    *up = uplink;
    *down = downlink;
  }
  // Like a real engine, kept after the session ends.
  std::atomic<std::uint64_t> uplink{100};
  std::atomic<std::uint64_t> downlink{200};
  int MeasureConnectedDelay(const std::string&) override { return 7; }
  int MeasureServerDelay(const std::string&, const std::string&) override { return 8; }
  std::string GetCoreVersion() override {
    if (version_gate) version_gate();
    return "1.8.24";
  }
  std::function<void()> version_gate;  // runs inside GetCoreVersion when set
  void SetRunEndCallback(std::function<void()> callback) override { run_end = std::move(callback); }
  // Ends the run as the engine's worker would when Xray exits.
  void EndRunOnItsOwn() {
    if (run_end) run_end();
  }
  std::function<void()> run_end;
};

}  // namespace varnel::test
