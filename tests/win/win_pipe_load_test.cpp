// The real pipe server under load: many exchanges one after another, and eight clients
// at once. Nothing may fail and the server may not keep handles.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "engine/support/tunnel_log.h"
#include "plugin/core/vpn_ipc_client.h"
#include "tests/win/win_pipe_server_fixture.h"

namespace {

using varnel::ipc::VpnIpcClient;
using varnel::wintest::HandleCount;
using varnel::wintest::RawPipe;

using PipeLoadTest = varnel::wintest::PipeServerFixture;

TEST_F(PipeLoadTest, ThousandSequentialStatusExchanges) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(VpnIpcClient::QueryStatus(nullptr, nullptr));  // warm-up
  const DWORD handles_before = HandleCount();
  int failures = 0;
  std::string last_error;
  for (int i = 0; i < 1000; ++i) {
    varnel::ipc::StatusPayload status;
    if (!VpnIpcClient::QueryStatus(&status, &last_error)) ++failures;
  }
  EXPECT_EQ(failures, 0) << last_error;
  EXPECT_LE(HandleCount(), handles_before + 2);
}

TEST_F(PipeLoadTest, EightClientsAtOnce) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(VpnIpcClient::Ping(nullptr));
  const DWORD handles_before = HandleCount();
  std::atomic<int> exchanges{0};
  std::atomic<int> failures{0};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  std::vector<std::thread> clients;
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      while (std::chrono::steady_clock::now() < until) {
        RawPipe pipe;
        // A client waits for a free instance up to the status wait of 2.5 s.
        if (!pipe.Open(2500) || pipe.Exchange(4, "").rfind("OK running=", 0) != 0) {
          ++failures;
          continue;
        }
        ++exchanges;
      }
    });
  }
  for (auto& client : clients) client.join();
  EXPECT_EQ(failures, 0);
  EXPECT_GT(exchanges, 80);
  std::cout << exchanges << " exchanges by 8 clients in 3 s" << std::endl;
  EXPECT_LE(HandleCount(), handles_before + 2);
}

}  // namespace
