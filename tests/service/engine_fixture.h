#pragma once
// A connection manager over scriptable engines, with the log captured.
#include <gtest/gtest.h>

#include <memory>

#include "engine/connection_manager.h"
#include "tests/support/log_capture.h"
#include "tests/tunnel/fake_engines.h"

namespace varnel::test {

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() {
    auto proxy = std::make_unique<FakeProxy>();
    auto tunnel = std::make_unique<FakeTunnel>();
    proxy_ = proxy.get();
    tunnel_ = tunnel.get();
    // A fresh engine has counted nothing yet.
    tunnel_->uplink = 0;
    tunnel_->downlink = 0;
    manager_ = std::make_unique<ConnectionManager>(std::move(proxy), std::move(tunnel));
  }
  void SetUp() override { testing::internal::CaptureStderr(); }
  void TearDown() override { testing::internal::GetCapturedStderr(); }

  LogCapture log_;
  FakeProxy* proxy_;
  FakeTunnel* tunnel_;
  std::unique_ptr<ConnectionManager> manager_;
};

}  // namespace varnel::test
