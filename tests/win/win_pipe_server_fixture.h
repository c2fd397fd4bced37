#pragma once
// The real pipe server on a thread of this test program; the program lies in its own
// folder, so the caller rule admits it.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "service/win/pipe_server_win.h"
#include "tests/win/win_pipe_client.h"

namespace varnel::wintest {

class PipeServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    stop_.store(false);
    server_ = std::thread([this] { service::RunPipeServer(&stop_, request_timeout_ms_); });
    ASSERT_TRUE(WaitForPipe(5000));
  }
  void TearDown() override { StopServer(); }

  void StopServer() {
    if (!server_.joinable()) return;
    stop_.exchange(true);
    service::WakePipeServer();
    server_.join();
  }

  std::atomic<bool> stop_{false};
  std::thread server_;
  std::uint32_t request_timeout_ms_ = 10000;
};

inline DWORD HandleCount() {
  DWORD count = 0;
  GetProcessHandleCount(GetCurrentProcess(), &count);
  return count;
}

}  // namespace varnel::wintest
