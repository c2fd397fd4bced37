// tunnel_service.exe under the service control manager, in a Wine prefix of its own:
// installed here the way an installer would, started on demand by the client, asked
// over the pipe, stopped, removed.
#include <windows.h>

#include <algorithm>
#include <iostream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ipc/command.h"
#include "ipc/win/sc_handle.h"
#include "plugin/core/vpn_ipc_client.h"
#include "tests/win/win_child.h"
#include "tests/win/win_pipe_client.h"
#include "tests/win/win_test_util.h"

namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using varnel::ipc::VpnIpcClient;
using varnel::wintest::ExeDir;
using varnel::wintest::LogTail;
using varnel::wintest::RawPipe;

using varnel::ipc::win::ScHandle;

SERVICE_STATUS Query(SC_HANDLE service) {
  SERVICE_STATUS status = {};
  QueryServiceStatus(service, &status);
  return status;
}

bool WaitForState(SC_HANDLE service, DWORD state, DWORD ms) {
  for (DWORD waited = 0; waited <= ms; waited += 100) {
    if (Query(service).dwCurrentState == state) return true;
    Sleep(100);
  }
  return false;
}

class ScmServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    ASSERT_NE(manager_, nullptr);
    RemoveService();
    const std::wstring binary = L"\"" + (ExeDir() / "tunnel_service.exe").wstring() + L"\"";
    service_ = CreateServiceW(manager_, varnel::ipc::kServiceNameW, L"Varnel Tunnel", SERVICE_ALL_ACCESS,
                              SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                              binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(service_, nullptr) << GetLastError();
  }
  void TearDown() override {
    if (service_ != nullptr) {
      SERVICE_STATUS status = {};
      ControlService(service_, SERVICE_CONTROL_STOP, &status);
      WaitForState(service_, SERVICE_STOPPED, 30000);
      DeleteService(service_);
      CloseServiceHandle(service_);
    }
    if (manager_ != nullptr) CloseServiceHandle(manager_);
  }
  void RemoveService() {
    ScHandle old(OpenServiceW(manager_, varnel::ipc::kServiceNameW, SERVICE_ALL_ACCESS));
    if (old.get() == nullptr) return;
    SERVICE_STATUS status = {};
    ControlService(old.get(), SERVICE_CONTROL_STOP, &status);
    WaitForState(old.get(), SERVICE_STOPPED, 30000);
    DeleteService(old.get());
  }

  SC_HANDLE manager_ = nullptr;
  SC_HANDLE service_ = nullptr;
};

TEST_F(ScmServiceTest, StartedOnDemandServedAndStopped) {
  LogTail log;
  EXPECT_TRUE(VpnIpcClient::IsServiceInstalled());
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());

  std::string error;
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning(&error)) << error;
  const SERVICE_STATUS running = Query(service_);
  EXPECT_EQ(running.dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(running.dwServiceType & SERVICE_WIN32_OWN_PROCESS, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(running.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_EQ(running.dwWin32ExitCode, 0u);
  EXPECT_EQ(running.dwWaitHint, 0u);
  EXPECT_EQ(running.dwCheckPoint, 0u);

  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  varnel::ipc::StatusPayload status;
  ASSERT_TRUE(VpnIpcClient::QueryStatus(&status, &error)) << error;
  EXPECT_FALSE(status.running);
  // The engine in the service refuses proxy mode for now; its text comes back whole.
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", true, &error));
  EXPECT_EQ(error, "Could not start proxy mode. Ensure xray.exe is in the xray folder next to varnel.exe.");
  EXPECT_TRUE(VpnIpcClient::Stop(&error)) << error;

  SERVICE_STATUS control = {};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &control));
  // The handler's report: stop pending with a 45 s hint (or already stopped).
  if (control.dwCurrentState == SERVICE_STOP_PENDING) {
    EXPECT_EQ(control.dwWaitHint, 45000u);
    EXPECT_EQ(control.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  } else {
    EXPECT_EQ(control.dwCurrentState, static_cast<DWORD>(SERVICE_STOPPED));
  }
  ASSERT_TRUE(WaitForState(service_, SERVICE_STOPPED, 45000));
  EXPECT_EQ(Query(service_).dwWin32ExitCode, 0u);
  EXPECT_EQ(Query(service_).dwWaitHint, 0u);
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  EXPECT_FALSE(WaitNamedPipeW(varnel::ipc::kPipeNameW, 0));

  const auto lines = log.Messages();
  EXPECT_THAT(lines, Contains("VarnelTunnel service starting"));
  EXPECT_THAT(lines, Contains("IPC client start failed, retrying once: Could not start proxy mode. Ensure xray.exe "
                              "is in the xray folder next to varnel.exe."));
  EXPECT_THAT(lines, Contains("VarnelTunnel: stopping tunnel"));
  EXPECT_THAT(lines, Contains("VarnelTunnel: stopped"));
}

TEST_F(ScmServiceTest, StartWithEnsureStartsAStoppedService) {
  std::string error;
  EXPECT_FALSE(VpnIpcClient::IsServiceRunning());
  LogTail log;
  // Tunnel mode: the engine's own refusal (no xray.exe beside the service) comes back
  // after the service was started for the request.
  EXPECT_FALSE(VpnIpcClient::StartWithEnsure("{}", false, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_TRUE(VpnIpcClient::IsServiceRunning());
  EXPECT_THAT(log.Messages(), Contains("IPC client start: tunnel service stopped, starting service"));
}

TEST_F(ScmServiceTest, AStopWaitsForTheExchangeInProgress) {
  std::string error;
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning(&error)) << error;
  RawPipe client;
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.Write(varnel::test::U32(4)));  // the server now waits for the length

  SERVICE_STATUS control = {};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &control));
  Sleep(1500);
  EXPECT_EQ(Query(service_).dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));

  ASSERT_TRUE(client.Write(varnel::test::U32(0)));
  std::string reply;
  ASSERT_TRUE(client.ReadReply(&reply));
  EXPECT_EQ(reply, "OK running=0 tunnel=0 up=0 down=0");
  ASSERT_TRUE(WaitForState(service_, SERVICE_STOPPED, 45000));
  EXPECT_EQ(Query(service_).dwWin32ExitCode, 0u);
}

std::wstring RogueCommand() { return L"\"" + (ExeDir() / "rogue_pipe_server.exe").wstring() + L"\""; }

// While the service is stopped its pipe name is free for any program. One that takes it
// gets no request (a start carries the user's credentials), and its answer counts for
// nothing.
TEST_F(ScmServiceTest, AProgramHoldingTheNameWhileTheServiceIsStoppedGetsNothing) {
  LogTail log;
  varnel::wintest::WinChild rogue(RogueCommand());
  ASSERT_TRUE(rogue.WaitForOutput("serving", 10000)) << rogue.Output();
  std::string error;
  EXPECT_FALSE(VpnIpcClient::Start("{\"password\": \"secret\"}", false, &error));
  EXPECT_EQ(error, "Tunnel service IPC failed.");
  ASSERT_TRUE(rogue.Wait(10000));
  EXPECT_THAT(rogue.Output(), HasSubstr("received 0")) << rogue.Output();
  EXPECT_THAT(log.Messages(), Contains(HasSubstr("IPC client start refused: pipe served by pid ")));
}

// A service that starts while another program holds the name. Windows refuses the
// service's instance (it is made as the pipe's first) until the name is free; Wine
// lets both exist. Either way the client takes only the service's answers, and the
// other program gets nothing.
TEST_F(ScmServiceTest, AServiceStartedBesideAnotherHolderOfTheNameIsTheOnlyOneBelieved) {
  LogTail log;
  varnel::wintest::WinChild rogue(RogueCommand());
  ASSERT_TRUE(rogue.WaitForOutput("serving", 10000)) << rogue.Output();
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
  ASSERT_TRUE(WaitForState(service_, SERVICE_RUNNING, 20000));

  std::string error;
  bool served = false;
  for (int i = 0; i < 20 && !served; ++i) {
    served = VpnIpcClient::Start("{\"password\": \"secret\"}", true, &error) ||
             error.rfind("Could not start proxy mode", 0) == 0;  // the service's own refusal
    if (!served) Sleep(250);
  }
  EXPECT_TRUE(served) << error;
  rogue.CloseInput();
  if (rogue.Wait(0)) EXPECT_THAT(rogue.Output(), HasSubstr("received 0")) << rogue.Output();
  EXPECT_THAT(rogue.Output(), ::testing::Not(HasSubstr("received 1")));
}

// Only a stop is acted on: a pause is not accepted and an interrogation changes nothing.
TEST_F(ScmServiceTest, PauseAndInterrogateLeaveTheServiceServing) {
  std::string error;
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning(&error)) << error;
  SERVICE_STATUS status = {};
  EXPECT_FALSE(ControlService(service_, SERVICE_CONTROL_PAUSE, &status));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL));
  ControlService(service_, SERVICE_CONTROL_INTERROGATE, &status);
  Sleep(300);
  EXPECT_EQ(Query(service_).dwCurrentState, static_cast<DWORD>(SERVICE_RUNNING));
  EXPECT_EQ(Query(service_).dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
}

// A start request still arriving when the stop begins is answered first; the engine
// stops after it, so nothing it started outlives the service.
TEST_F(ScmServiceTest, AStartArrivingDuringTheStopIsServedBeforeTheEngineStops) {
  std::string error;
  ASSERT_TRUE(VpnIpcClient::EnsureServiceRunning(&error)) << error;
  LogTail log;
  RawPipe client;
  ASSERT_TRUE(client.Open());
  ASSERT_TRUE(client.Write(varnel::test::U32(2)));  // a start; the payload is still on its way

  SERVICE_STATUS control = {};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &control));
  Sleep(1000);
  EXPECT_EQ(Query(service_).dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));

  const std::string payload = "0\n{\"outbounds\": []}";
  ASSERT_TRUE(client.Write(varnel::test::U32(static_cast<std::uint32_t>(payload.size())) + payload));
  std::string reply;
  ASSERT_TRUE(client.ReadReply(&reply));
  EXPECT_TRUE(reply == "OK" || reply.rfind("ERR:", 0) == 0) << reply;
  ASSERT_TRUE(WaitForState(service_, SERVICE_STOPPED, 45000));
  EXPECT_EQ(Query(service_).dwWin32ExitCode, 0u);
  const auto lines = log.Messages();
  const auto served =
      std::find(lines.begin(), lines.end(), "IPC start (payload bytes=" + std::to_string(payload.size()) + ")");
  const auto stopped = std::find(lines.begin(), lines.end(), "VarnelTunnel: stopped");
  ASSERT_NE(served, lines.end());
  EXPECT_LT(served, stopped);
}

TEST_F(ScmServiceTest, StopRightAfterStartBeforeAnyClient) {
  ASSERT_TRUE(StartServiceW(service_, 0, nullptr));
  ASSERT_TRUE(WaitForState(service_, SERVICE_RUNNING, 20000));
  SERVICE_STATUS control = {};
  ASSERT_TRUE(ControlService(service_, SERVICE_CONTROL_STOP, &control));
  ASSERT_TRUE(WaitForState(service_, SERVICE_STOPPED, 45000));
  EXPECT_EQ(Query(service_).dwWin32ExitCode, 0u);
}

// "varnelctl service install" registers the service as the README describes, with its
// description, recovery, service SID and an access list that lets interactive users
// start, stop and query it; "uninstall" stops and removes it and leaves the folders.
TEST(VarnelctlService, InstallsAndUninstallsTheService) {
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(manager.get(), nullptr);
  {
    ScHandle old(OpenServiceW(manager.get(), varnel::ipc::kServiceNameW, SERVICE_ALL_ACCESS));
    if (old.get() != nullptr) DeleteService(old.get());
  }
  const std::wstring ctl = L"\"" + (ExeDir() / "varnelctl.exe").wstring() + L"\"";
  const varnel::wintest::ChildResult installed = varnel::wintest::RunChild(ctl + L" service install");
  ASSERT_EQ(installed.exit_code, 0u) << installed.output;
  EXPECT_THAT(installed.output, HasSubstr("installed VarnelTunnel")) << installed.output;

  {
  ScHandle service(OpenServiceW(manager.get(), varnel::ipc::kServiceNameW, SERVICE_ALL_ACCESS));
  ASSERT_NE(service.get(), nullptr);
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
  ASSERT_TRUE(QueryServiceConfigW(service.get(), config, static_cast<DWORD>(buffer.size()), &needed));
  EXPECT_EQ(std::wstring(config->lpBinaryPathName), L"\"" + (ExeDir() / "tunnel_service.exe").wstring() + L"\"");
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  ASSERT_TRUE(QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed));
  const auto* description = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
  ASSERT_NE(description->lpDescription, nullptr);
  EXPECT_NE(std::wstring(description->lpDescription).find(L"Varnel"), std::wstring::npos);
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &needed)) {
    const auto* failure = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    ASSERT_GE(failure->cActions, 1u);
    EXPECT_EQ(failure->lpsaActions[0].Type, SC_ACTION_RESTART);
  } else {
    // Wine keeps no recovery actions to read back.
    std::cout << "recovery actions not readable here (error " << GetLastError() << ")" << std::endl;
  }
  // The service and its pipe work as installed.
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  ASSERT_TRUE(WaitForState(service.get(), SERVICE_RUNNING, 20000));
  std::string error;
  EXPECT_TRUE(VpnIpcClient::Ping(&error)) << error;
  EXPECT_TRUE(GetFileAttributesW(L"C:\\ProgramData\\Varnel\\state") != INVALID_FILE_ATTRIBUTES);
  }  // no handle of ours keeps the service from going

  const varnel::wintest::ChildResult removed = varnel::wintest::RunChild(ctl + L" service uninstall");
  EXPECT_EQ(removed.exit_code, 0u) << removed.output;
  ScHandle gone(OpenServiceW(manager.get(), varnel::ipc::kServiceNameW, SERVICE_QUERY_STATUS));
  EXPECT_EQ(gone.get(), nullptr);
  EXPECT_TRUE(GetFileAttributesW(L"C:\\ProgramData\\Varnel\\state") != INVALID_FILE_ATTRIBUTES);
}

}  // namespace
