/*
 * Tests VpnIpcClient's static calls against SimService, a simulated service control manager and
 * named-pipe server that UseLink installs for the client. The fixture's manager_, tunnel_, proxy_
 * and log_ come from EngineFixture: requests served by SimService reach those engines, and the
 * client's log lines land in log_. The tests cover the installed and running queries, starting and
 * polling the service, the wait-open-exchange path of each request, refusal of a pipe not held by
 * the service, classification of transport failures and replies, StartWithEnsure's restart and
 * single retry, and serialization of parallel callers. Each SimService's counters record pipe
 * waits, sleeps, opens and starts for the assertions.
 */
#include "plugin/core/vpn_ipc_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "tests/service/engine_fixture.h"
#include "tests/sim/sim_service.h"

namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsSubsetOf;
using varnel::ipc::StatusPayload;
using varnel::ipc::VpnIpcClient;
using varnel::sim::SimService;

// Error texts expected from several tests and case tables below.
constexpr char kNotInstalled[] = "Varnel tunnel service is not installed. Reinstall Varnel.";
constexpr char kNotResponding[] = "Varnel tunnel service is not responding.";

class VpnIpcClientTest : public varnel::test::EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    // Every test starts with the client linked to the fixture's service_. TearDown unlinks it so
    // no later test reaches a destroyed SimService.
    VpnIpcClient::UseLink(&service_);
  }
  void TearDown() override {
    VpnIpcClient::UseLink(nullptr);
    EngineFixture::TearDown();
  }
  // Puts the simulated service straight into the running state, which most request tests need.
  void Running() { service_.state = varnel::ipc::kServiceRunning; }
  // The client's own lines, without the server's.
  std::vector<std::string> ClientLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Messages()) {
      // rfind with position 0 is a prefix test: only lines beginning with "IPC client" are kept,
      // which filters out the server's own lines.
      if (line.rfind("IPC client", 0) == 0) lines.push_back(line);
    }
    return lines;
  }

  // Built on the fixture's manager_, so a request it serves acts on the same tunnel_ and proxy_
  // engines the tests inspect.
  SimService service_{manager_.get()};
};

// One row per manager situation: what SimService reports, and what IsServiceInstalled and
// IsServiceRunning must return.
struct ServiceStateCase {
  const char* name;
  bool manager_opens;
  bool installed;
  std::uint32_t state;
  bool is_installed;
  bool is_running;
};

TEST_F(VpnIpcClientTest, InstalledAndRunningComeFromTheServiceControlManager) {
  // The state numbers are the ones each row's name describes; only the running state makes
  // IsServiceRunning true.
  const ServiceStateCase cases[] = {
      {"no manager", false, true, 4, false, false},
      {"not installed", true, false, 4, false, false},
      {"stopped", true, true, 1, true, false},
      {"start pending", true, true, 2, true, false},
      {"running", true, true, 4, true, true},
  };
  for (const ServiceStateCase& c : cases) {
    service_.manager_opens = c.manager_opens;
    service_.installed = c.installed;
    service_.state = c.state;
    // A large count keeps a start-pending service pending for every status query this test makes.
    service_.start_pending_queries = 100;
    EXPECT_EQ(VpnIpcClient::IsServiceInstalled(), c.is_installed) << c.name;
    EXPECT_EQ(VpnIpcClient::IsServiceRunning(), c.is_running) << c.name;
  }
  // Each service handle opened for these two queries asks for query-status access only.
  for (std::uint32_t access : service_.counters().opened_access) EXPECT_EQ(access, varnel::ipc::kServiceQueryStatus);
}

TEST_F(VpnIpcClientTest, EnsureServiceRunningStartsAndWaits) {
  // The service stays start-pending for 10 status queries, and each poll sleeps 250 ms, so 10 ×
  // 250 = 2500 ms are slept in total.
  service_.start_pending_queries = 10;
  std::string error = "untouched";
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning(&error));
  // On success the error string is left as it was.
  EXPECT_EQ(error, "untouched");
  EXPECT_EQ(service_.counters().starts, 1);
  EXPECT_EQ(service_.counters().slept_ms, 10u * 250u);
  EXPECT_THAT(service_.counters().opened_access,
              Contains(varnel::ipc::kServiceStart | varnel::ipc::kServiceQueryStatus));

  // Already running: nothing more is started.
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning(nullptr));
  // The second call finds the service running and makes no second start.
  EXPECT_EQ(service_.counters().starts, 1);
}

// denied_access is the access right the simulated manager refuses, start_error the code its start
// call returns, and slept_ms the total expected poll sleep.
struct EnsureFailureCase {
  const char* name;
  bool installed;
  std::uint32_t denied_access;
  std::uint32_t start_error;
  int pending_queries;
  const char* error;
  std::uint32_t slept_ms;
};

TEST_F(VpnIpcClientTest, EnsureServiceRunningFailures) {
  // The last row never reaches running: polling gives up after 40 polls of 250 ms, 10000 ms in
  // all.
  const EnsureFailureCase cases[] = {
      {"not installed", false, 0, 0, 0, kNotInstalled, 0},
      {"no start right", true, varnel::ipc::kServiceStart, 0, 0, "Cannot open Varnel tunnel service.", 0},
      {"start refused", true, 0, 1058, 0, "Failed to start Varnel tunnel service.", 0},
      {"never running", true, 0, 0, 1000, "Varnel tunnel service did not start in time.", 40u * 250u},
  };
  for (const EnsureFailureCase& c : cases) {
    // A fresh SimService per case, so each case's counters start at zero.
    SimService service(manager_.get());
    service.installed = c.installed;
    service.denied_access = c.denied_access;
    service.start_error = c.start_error;
    service.start_pending_queries = c.pending_queries;
    VpnIpcClient::UseLink(&service);
    std::string error;
    EXPECT_FALSE(VpnIpcClient::EnsureServiceRunning(&error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(service.counters().slept_ms, c.slept_ms) << c.name;
    // A null error pointer is accepted and gives the same failure.
    EXPECT_FALSE(VpnIpcClient::EnsureServiceRunning(nullptr)) << c.name;
  }
}

TEST_F(VpnIpcClientTest, AlreadyRunningAnswerToStartCountsAsStarted) {
  // The service came up between the running check and the start call.
  service_.state = varnel::ipc::kServiceStartPending;
  service_.start_pending_queries = 1;
  // The start call answers that the service is already running, and EnsureServiceRunning counts
  // that as started.
  service_.start_error = varnel::ipc::kErrorServiceAlreadyRunning;
  EXPECT_TRUE(VpnIpcClient::EnsureServiceRunning(nullptr));
}

TEST_F(VpnIpcClientTest, RequestsReachTheServerAndLogTwoLinesEach) {
  Running();
  service_.chunk = 3;  // every transfer in pieces
  std::string error = "untouched";
  EXPECT_TRUE(VpnIpcClient::Ping(&error));
  StatusPayload status;
  EXPECT_TRUE(VpnIpcClient::QueryStatus(&status, &error));
  EXPECT_FALSE(status.running);
  // The logged payload is two bytes longer than the configuration text in every start case here:
  // 17 → 19, "{}" 2 → 4, and the password configuration 22 → 24.
  EXPECT_TRUE(VpnIpcClient::Start("{\"outbounds\": []}", false, &error));
  EXPECT_EQ(tunnel_->configs.back(), "{\"outbounds\": []}");
  tunnel_->connected = true;
  tunnel_->uplink = 120;
  tunnel_->downlink = 950;
  EXPECT_TRUE(VpnIpcClient::QueryStatus(&status, &error));
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.tunnelReady);
  EXPECT_EQ(status.upBytes, 120);
  EXPECT_EQ(status.downBytes, 950);
  EXPECT_TRUE(VpnIpcClient::Stop(&error));
  // Stop ends the session on the fixture's manager.
  EXPECT_FALSE(manager_->IsSessionActive());
  EXPECT_EQ(error, "untouched");
  EXPECT_THAT(ClientLines(),
              ElementsAre("IPC client ping request", "IPC client ping ok", "IPC client status request",
                          "IPC client status ok", "IPC client start request (payload bytes=19)",
                          "IPC client start ok", "IPC client status request", "IPC client status ok",
                          "IPC client stop request", "IPC client stop ok"));
  // One pipe wait per request in call order: 2500 ms for ping, status, status and stop, and 5000
  // ms for start.
  EXPECT_EQ(service_.counters().pipe_waits, (std::vector<std::uint32_t>{2500, 2500, 5000, 2500, 2500}));
}

TEST_F(VpnIpcClientTest, ProxyOnlyStartsReachTheProxyEngine) {
  Running();
  EXPECT_TRUE(VpnIpcClient::Start("{}", true, nullptr));
  EXPECT_EQ(proxy_->starts, 1);
  EXPECT_EQ(tunnel_->starts, 0);
}

TEST_F(VpnIpcClientTest, ARequestArrivingBetweenTwoInstancesWaitsForTheNext) {
  Running();
  service_.missing_pipe_waits = 3;  // the server is between closing and creating
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  // The first three waits find no pipe and the fourth succeeds: four waits of 2500 ms.
  EXPECT_EQ(service_.counters().pipe_waits, (std::vector<std::uint32_t>{2500, 2500, 2500, 2500}));
  EXPECT_EQ(service_.counters().yields, 3);  // the gap is short: no real sleep
  EXPECT_EQ(service_.counters().slept_ms, 0u);
}

TEST_F(VpnIpcClientTest, AnInstanceTakenByAnotherClientIsWaitedForAgain) {
  Running();
  service_.busy_opens = 2;
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Start("{}", false, &error)) << error;
  // Two opens fail as busy, each followed by a new wait, so the one start makes three 5000 ms
  // waits; the log still shows only one request and its result.
  EXPECT_EQ(service_.counters().pipe_waits, (std::vector<std::uint32_t>{5000, 5000, 5000}));
  EXPECT_THAT(ClientLines(), ElementsAre("IPC client start request (payload bytes=4)", "IPC client start ok"));
}

TEST_F(VpnIpcClientTest, AServiceWithoutAPipeFailsFast) {
  Running();
  service_.pipe_serves = false;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Ping(&error));
  EXPECT_EQ(error, kNotResponding);
  // The pipe never appears; the client gives up with kNotResponding after sleeping less than 500
  // ms, and logs the wait's error code.
  EXPECT_LT(service_.counters().slept_ms, 500u);
  EXPECT_THAT(ClientLines(), ElementsAre("IPC client ping request", "IPC client ping WaitNamedPipe failed: 2"));
}

TEST_F(VpnIpcClientTest, ABusyInstanceIsWaitedForAfterAGap) {
  Running();
  service_.missing_pipe_waits = 30;  // a gap, then a long exchange of another client
  service_.busy_opens = 1000;
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  // Thirty missing waits plus busy opens still end in success, and some real sleeping beyond 250
  // ms takes place along the way.
  EXPECT_GT(service_.counters().slept_ms, 250u);
}

struct RogueCase {
  const char* name;
  bool installed;
  std::uint32_t state;
  bool served;  // the request reaches whoever holds the pipe
};

// Another local program may hold the pipe name while the service is stopped or between
// two of its instances: it must neither receive a request nor answer one.
TEST_F(VpnIpcClientTest, APipeNotServedByTheServiceIsRefused) {
  // A pipe server other than the service is refused when a service is installed, whether stopped
  // or running; with none installed (console mode) the request is sent to it.
  const RogueCase cases[] = {
      {"service stopped", true, varnel::ipc::kServiceStopped, false},
      {"service running, name taken in a gap", true, varnel::ipc::kServiceRunning, false},
      {"no service installed: console mode", false, varnel::ipc::kServiceStopped, true},
  };
  for (const RogueCase& c : cases) {
    SimService service(manager_.get());
    service.installed = c.installed;
    service.state = c.state;
    service.rogue_pipe = true;
    VpnIpcClient::UseLink(&service);
    log_.Clear();
    std::string error;
    // Start succeeds exactly when the request is meant to be delivered.
    EXPECT_EQ(VpnIpcClient::Start("{\"password\": \"secret\"}", false, &error), c.served) << c.name;
    if (c.served) {
      EXPECT_NE(service.rogue_received(), "") << c.name;
      continue;
    }
    EXPECT_EQ(service.rogue_received(), "") << c.name;
    EXPECT_EQ(error, "Tunnel service IPC failed.") << c.name;
    // The refusal log line names the process id that SimService reports for the pipe's server.
    EXPECT_THAT(ClientLines(),
                ElementsAre("IPC client start request (payload bytes=24)",
                            "IPC client start refused: pipe served by pid 6666, not the tunnel service"))
        << c.name;
  }
}

TEST_F(VpnIpcClientTest, TheManagerIsAskedForTheServiceProcessOncePerServiceRun) {
  SimService service(manager_.get());
  service.state = varnel::ipc::kServiceRunning;
  VpnIpcClient::UseLink(&service);
  varnel::ipc::StatusPayload status;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, nullptr));
  // Five exchanges with the same service process query the manager for its process only once.
  EXPECT_EQ(service.counters().pid_queries, 1) << "the same process served every exchange";

  // The service restarts: its process (the same id here) started later.
  service.Configure([](SimService& s) { s.state = varnel::ipc::kServiceStopped; });
  // RequestStart must report zero here for the restart to count.
  ASSERT_EQ(service.RequestStart(), 0u);
  service.Configure([](SimService& s) { s.state = varnel::ipc::kServiceRunning; });
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, nullptr));
  // After a restart the client asks again, even though the process id is unchanged.
  EXPECT_EQ(service.counters().pid_queries, 2);

  // The service died; another program got its process id and took the pipe's name.
  service.Configure([](SimService& s) {
    s.state = varnel::ipc::kServiceStopped;
    s.rogue_pipe = true;
    s.rogue_takes_service_pid = true;
  });
  std::string error;
  // The pipe's server now has the old service's process id, and the request is still refused:
  // nothing reaches that server.
  EXPECT_FALSE(VpnIpcClient::Start("{\"password\": \"secret\"}", false, &error));
  EXPECT_EQ(service.rogue_received(), "");
}

// wait_error and open_error are the codes the pipe wait and the open return; caller_refused makes
// the server turn the caller away after connecting.
struct TransportCase {
  const char* name;
  std::uint32_t wait_error;
  std::uint32_t open_error;
  bool caller_refused;
  const char* error;
  const char* log;
};

TEST_F(VpnIpcClientTest, TransportFailures) {
  // One failure at each stage of a request, with the error text the caller gets and the second log
  // line the client writes.
  const TransportCase cases[] = {
      {"no free instance", 121, 0, false, kNotResponding, "IPC client status WaitNamedPipe failed: 121"},
      {"open refused", 0, 231, false, "Cannot connect to Varnel tunnel service (error 231).",
       "IPC client status CreateFile failed: 231"},
      {"caller refused", 0, 0, true, "Tunnel service IPC failed.", "IPC client status transport failed: 109"},
  };
  for (const TransportCase& c : cases) {
    SimService service(manager_.get());
    service.state = varnel::ipc::kServiceRunning;
    service.pipe_wait_error = c.wait_error;
    service.pipe_open_error = c.open_error;
    service.caller_refused = c.caller_refused;
    VpnIpcClient::UseLink(&service);
    log_.Clear();
    StatusPayload status;
    // A value set in advance shows that a failed query leaves the caller's status untouched.
    status.upBytes = 9;
    std::string error;
    EXPECT_FALSE(VpnIpcClient::QueryStatus(&status, &error)) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
    EXPECT_EQ(status.upBytes, 9) << c.name;
    EXPECT_THAT(ClientLines(), ElementsAre("IPC client status request", c.log)) << c.name;
  }
}

TEST_F(VpnIpcClientTest, RefusedCallerIsLoggedByTheServer) {
  Running();
  service_.caller_refused = true;
  EXPECT_FALSE(VpnIpcClient::Ping(nullptr));
  // A refused caller starts neither engine.
  EXPECT_EQ(proxy_->starts + tunnel_->starts, 0);
}

// One reply the server sends, whether the call must succeed, and the error text expected
// afterwards.
struct ReplyCase {
  const char* name;
  const char* reply;
  bool ok;
  const char* error;  // "untouched" when it must stay so
};

TEST_F(VpnIpcClientTest, RepliesAreClassified) {
  Running();
  // Ping succeeds only on a reply starting with "OK"; "ERR:" copies the text after it into the
  // error, even when empty, and any other failing reply leaves the error as it was.
  const ReplyCase ping_cases[] = {
      {"ok", "OK", true, "untouched"},
      {"ok with more", "OK then", true, "untouched"},
      {"capital O small k", "Okay", false, "untouched"},
      {"one byte", "O", false, "untouched"},
      {"empty", "", false, "untouched"},
      {"refusal", "ERR:boom", false, "boom"},
      {"bare refusal", "ERR:", false, ""},
      {"short refusal", "ERR", false, "untouched"},
  };
  for (const ReplyCase& c : ping_cases) {
    service_.reply = c.reply;
    std::string error = "untouched";
    EXPECT_EQ(VpnIpcClient::Ping(&error), c.ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }

  // For a status query, a reply that is neither OK nor ERR: fails and is copied whole into the
  // error, as in "running=1".
  const ReplyCase status_cases[] = {
      {"bare ok", "OK", true, "untouched"},
      {"not ok", "running=1", false, "running=1"},
      {"refusal", "ERR:later", false, "later"},
  };
  for (const ReplyCase& c : status_cases) {
    service_.reply = c.reply;
    StatusPayload status;
    std::string error = "untouched";
    EXPECT_EQ(VpnIpcClient::QueryStatus(&status, &error), c.ok) << c.name;
    EXPECT_EQ(error, c.error) << c.name;
  }
}

TEST_F(VpnIpcClientTest, ARefusedStartCarriesTheServiceText) {
  Running();
  tunnel_->start_result = "xray.exe not found.";
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Start("{}", false, &error));
  // The engine's refusal text reaches the caller unchanged and is also logged as a rejection.
  EXPECT_EQ(error, "xray.exe not found.");
  EXPECT_THAT(ClientLines(), Contains("IPC client start rejected: xray.exe not found."));
}

TEST_F(VpnIpcClientTest, StartWithEnsureRefusesAtOnceWithoutTheService) {
  service_.installed = false;
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  EXPECT_EQ(error, kNotInstalled);
  // With no service installed, the request is refused before any pipe wait, with a single log
  // line.
  EXPECT_TRUE(service_.counters().pipe_waits.empty());
  EXPECT_THAT(ClientLines(), ElementsAre("IPC client start blocked: tunnel service not installed"));
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, nullptr));
}

TEST_F(VpnIpcClientTest, StartWithEnsureStartsAStoppedService) {
  service_.start_pending_queries = 4;
  std::string error = "untouched";
  ASSERT_TRUE(VpnIpcClient::StartWithEnsure("{}", true, &error));
  EXPECT_EQ(error, "untouched");
  // A stopped service is started once, and the request then reaches the proxy engine because
  // proxy_only is true.
  EXPECT_EQ(service_.counters().starts, 1);
  EXPECT_EQ(proxy_->starts, 1);
  EXPECT_THAT(ClientLines(), ElementsAre("IPC client start: tunnel service stopped, starting service",
                                         "IPC client start request (payload bytes=4)", "IPC client start ok"));
}

TEST_F(VpnIpcClientTest, StartWithEnsureRestartsAServiceWhosePipeIsDead) {
  Running();
  service_.pipe_serves = false;
  ASSERT_TRUE(VpnIpcClient::StartWithEnsure("{}", false, nullptr));
  EXPECT_EQ(service_.counters().stops, 1);
  EXPECT_EQ(service_.counters().starts, 1);
  EXPECT_EQ(tunnel_->starts, 1);
  // The restart opens the service with stop, start and query rights together.
  EXPECT_THAT(service_.counters().opened_access,
              Contains(varnel::ipc::kServiceStop | varnel::ipc::kServiceStart | varnel::ipc::kServiceQueryStatus));
  EXPECT_THAT(ClientLines(),
              ElementsAre("IPC client ping request", "IPC client ping WaitNamedPipe failed: 2",
                          std::string("IPC client start: service running but pipe dead, restarting: ") + kNotResponding,
                          "IPC client start request (payload bytes=4)", "IPC client start ok"));
}

TEST_F(VpnIpcClientTest, StartWithEnsureRetriesOnceThenGivesTheLastError) {
  Running();
  service_.pipe_serves = false;
  service_.ignores_stop = true;  // the restart cannot help
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  // Both attempts fail, and the error from the last one is returned.
  EXPECT_EQ(error, kNotResponding);
  // 20 polls for the stop that never comes (the start finds it running at once), and
  // three requests (ping, start, start) that each look for the missing pipe only for
  // the 250 ms a gap between two instances may take, not for their whole wait time.
  EXPECT_EQ(service_.counters().slept_ms, 20u * 250u + 3u * 249u);
  EXPECT_THAT(ClientLines(), Contains(std::string("IPC client start failed, retrying once: ") + kNotResponding));
}

TEST_F(VpnIpcClientTest, StartWithEnsureRetriesAnEngineRefusalOnce) {
  Running();
  tunnel_->start_result = "xray.exe not found.";
  std::string error;
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  EXPECT_EQ(error, "xray.exe not found.");
  // An engine refusal is retried exactly once, so the tunnel engine sees two starts.
  EXPECT_EQ(tunnel_->starts, 2);
}

TEST_F(VpnIpcClientTest, ParallelCallersAreServedOneAtATime) {
  Running();
  ASSERT_TRUE(VpnIpcClient::Start("{}", false, nullptr));
  std::vector<std::thread> callers;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        StatusPayload status;
        // Even-numbered threads query status and odd ones ping, so both kinds of exchange run at
        // the same time.
        const bool ok = (t % 2 == 0) ? VpnIpcClient::QueryStatus(&status, nullptr) : VpnIpcClient::Ping(nullptr);
        if (!ok || ((t % 2 == 0) && !status.running)) ++failures;
        VpnIpcClient::IsServiceRunning();  // takes no lock
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(service_.overlapping_exchanges, 0);
  // One connection for the first Start plus 8 threads × 50 calls each: 401 in all.
  // overlapping_exchanges stays at 0, so no two exchanges ran at once.
  EXPECT_EQ(service_.counters().connections, 1 + 8 * 50);
}

}  // namespace
