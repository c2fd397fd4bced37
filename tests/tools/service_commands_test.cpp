/*
 * Runs varnelctl's service commands in-process against a simulated service. SetUp points
 * VpnIpcClient at a SimService that wraps the fixture's manager, and TearDown unhooks it before
 * the fixture's own teardown. Run clears both streams first, so each check sees only the latest
 * command's output. Success prints the reply and returns 0; failure prints "varnelctl: " and the
 * error text to standard error and returns 1.
 */
#include "tools/varnelctl/service_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "plugin/core/vpn_ipc_client.h"
#include "tests/service/engine_fixture.h"
#include "tests/sim/sim_service.h"

namespace {

using varnel::ipc::VpnIpcClient;

class ServiceCommandsTest : public varnel::test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    service_.state = varnel::ipc::kServiceRunning;
    VpnIpcClient::UseLink(&service_);
  }
  void TearDown() override {
    // The client is unhooked first, so it holds no pointer to service_ while the fixture tears
    // down what service_ wraps.
    VpnIpcClient::UseLink(nullptr);
    EngineFixture::TearDown();
  }
  template <typename Command>
  int Run(Command command) {
    out_.str("");
    err_.str("");
    return command(out_, err_);
  }

  // Holds the raw pointer from the fixture's manager_; ownership stays with the fixture.
  varnel::sim::SimService service_{manager_.get()};
  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(ServiceCommandsTest, ASessionPrintsEachReply) {
  EXPECT_EQ(Run(varnel::ctl::PingCommand), 0);
  EXPECT_EQ(out_.str(), "OK\n");
  EXPECT_EQ(Run(varnel::ctl::StatusCommand), 0);
  EXPECT_EQ(out_.str(), "running=0 tunnel=0 up=0 down=0\n");
  // StartCommand also takes the configuration text and a flag, so it is wrapped in a lambda to fit
  // Run's (out, err) shape.
  EXPECT_EQ(Run([](std::ostream& o, std::ostream& e) { return varnel::ctl::StartCommand("{}", false, o, e); }), 0);
  EXPECT_EQ(out_.str(), "OK\n");
  tunnel_->connected = true;
  tunnel_->uplink = 120;
  tunnel_->downlink = 950;
  EXPECT_EQ(Run(varnel::ctl::StatusCommand), 0);
  EXPECT_EQ(out_.str(), "running=1 tunnel=1 up=120 down=950\n");
  EXPECT_EQ(Run(varnel::ctl::StopCommand), 0);
  EXPECT_EQ(out_.str(), "OK\n");
  EXPECT_EQ(err_.str(), "");
}

TEST_F(ServiceCommandsTest, FailuresPrintTheErrorTextAndExitWithOne) {
  tunnel_->start_result = "xray.exe not found.";
  EXPECT_EQ(Run([](std::ostream& o, std::ostream& e) { return varnel::ctl::StartCommand("{}", false, o, e); }), 1);
  EXPECT_EQ(out_.str(), "");
  EXPECT_EQ(err_.str(), "varnelctl: xray.exe not found.\n");

  // "Okay" is not the exact OK that ping expects, so it is reported as unexpected. For status, an
  // unparseable reply is printed as the error itself.
  service_.reply = "Okay";
  EXPECT_EQ(Run(varnel::ctl::PingCommand), 1);
  EXPECT_EQ(err_.str(), "varnelctl: the service gave an unexpected reply\n");
  service_.reply = "nonsense";
  EXPECT_EQ(Run(varnel::ctl::StatusCommand), 1);
  EXPECT_EQ(err_.str(), "varnelctl: nonsense\n");

  // Clearing the forced reply lets the installed flag decide the outcome of the start.
  service_.reply.reset();
  service_.installed = false;
  EXPECT_EQ(Run([](std::ostream& o, std::ostream& e) { return varnel::ctl::StartCommand("{}", true, o, e); }), 1);
  EXPECT_EQ(err_.str(), "varnelctl: Varnel tunnel service is not installed. Reinstall Varnel.\n");
}

}  // namespace
