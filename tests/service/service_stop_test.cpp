// A service stop must leave no session behind, also when a start request is being
// served at that moment.
#include "service/service_stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/service/engine_fixture.h"

namespace {

class FinishServiceStopTest : public varnel::test::EngineFixture {
 protected:
  varnel::ConnectionManager& Manager() { return *manager_; }
};

TEST_F(FinishServiceStopTest, AnActiveSessionEnds) {
  ASSERT_TRUE(manager_->Start("{}", false));
  std::thread server;  // no exchange in progress
  varnel::service::FinishServiceStop(&server, [this]() -> varnel::ConnectionManager& { return Manager(); });
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_GE(tunnel_->stops, 1);
  EXPECT_EQ(tunnel_->final_cleanups, 1);
}

TEST_F(FinishServiceStopTest, AStartBeingServedDuringTheStopDoesNotOutliveIt) {
  std::atomic<bool> reading{false};
  // The server thread is still reading a start request when the stop begins.
  std::thread server([&] {
    reading = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    manager_->Start("{}", false);
  });
  while (!reading) std::this_thread::yield();
  varnel::service::FinishServiceStop(&server, [this]() -> varnel::ConnectionManager& { return Manager(); });
  EXPECT_FALSE(server.joinable());
  EXPECT_EQ(tunnel_->starts, 1);
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_EQ(tunnel_->final_cleanups, 1);
}

}  // namespace
