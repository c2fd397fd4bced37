#include "service/win/service_host.h"

#include <atomic>
#include <cstdio>
#include <cwchar>
#include <thread>

#include "engine/os/system_os.h"
#include "engine/os/win/unique_handle.h"
#include "engine/support/tunnel_log.h"
#include "engine/connection_manager.h"
#include "engine/tunnel/dns_guard.h"
#include "engine/tunnel/dns_protection.h"
#include "engine/tunnel/wintun_holder.h"
#include "engine/tunnel/undo_replay.h"
#include "ipc/command.h"
#include "service/service_stop.h"
#include "service/win/pipe_server_win.h"

namespace varnel::service {
namespace {

constexpr DWORD kStartWaitHintMs = 3000;
constexpr DWORD kStopWaitHintMs = 45000;
constexpr std::uint32_t kDnsRestoreWaitMs = 30000;  // within the stop wait hint

std::atomic<bool> g_stop_requested{false};
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status = {};
// Read by the control handler on the dispatcher's thread.
std::atomic<HANDLE> g_stop_event{nullptr};

void ReportStatus(DWORD state, DWORD controls, DWORD exit_code, DWORD wait_hint) {
  g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  g_status.dwCurrentState = state;
  g_status.dwControlsAccepted = controls;
  g_status.dwWin32ExitCode = exit_code;
  g_status.dwServiceSpecificExitCode = 0;
  g_status.dwCheckPoint = 0;
  g_status.dwWaitHint = wait_hint;
  if (g_status_handle != nullptr) SetServiceStatus(g_status_handle, &g_status);
}

// Starts the server thread; false when the system refused a thread.
bool StartServer(std::thread* server) {
  try {
    *server = std::thread([] { RunPipeServer(&g_stop_requested); });
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

void StopServer(std::thread* server) {
  g_stop_requested.exchange(true);
  WakePipeServer();
  if (server->joinable()) server->join();
}

}  // namespace

void WINAPI ServiceControlHandler(DWORD control) {
  if (control != SERVICE_CONTROL_STOP) return;
  ReportStatus(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 0, kStopWaitHintMs);
  g_stop_requested.exchange(true);
  WakePipeServer();
  if (HANDLE event = g_stop_event.load()) SetEvent(event);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  TunnelLog("VarnelTunnel service starting");
  g_status_handle = RegisterServiceCtrlHandlerW(ipc::kServiceNameW, ServiceControlHandler);
  if (g_status_handle == nullptr) return;
  ReportStatus(SERVICE_START_PENDING, 0, 0, kStartWaitHintMs);

  os::win::UniqueHandle stop_event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!stop_event.valid()) {
    ReportStatus(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, GetLastError(), 0);
    return;
  }
  g_stop_event.store(stop_event.get());
  g_stop_requested.store(false);
  // What a killed run left changed comes back before anything is served; then filters
  // an earlier version left in force, then the adapter every connect will use.
  ReplayUndoJournal(os::SystemOs());
  PurgeDnsGuardLeftovers(os::SystemOs());
  WintunHolder::Instance().PurgeOrphanAdapters(os::SystemOs());
  if (!WintunHolder::Instance().EnsureAdapter(os::SystemOs())) {
    TunnelLog("VarnelTunnel: persistent adapter setup failed (will retry on disconnect)");
  }

  std::thread server;
  if (!StartServer(&server)) {
    // Without its server the service has nothing to offer: report the failure and end.
    const DWORD error = ERROR_SERVICE_NO_THREAD;
    TunnelLog("VarnelTunnel: pipe server thread could not start");
    g_stop_event.store(nullptr);
    ReportStatus(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, error, 0);
    return;
  }
  ReportStatus(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0);

  WaitForSingleObject(stop_event.get(), INFINITE);
  g_stop_requested.exchange(true);
  WakePipeServer();
  TunnelLog("VarnelTunnel: stopping tunnel");
  ReportStatus(SERVICE_STOP_PENDING, SERVICE_ACCEPT_STOP, 0, kStopWaitHintMs);

  FinishServiceStop(&server, &ConnectionManager::Instance);
  // The adapters' resolvers come back on a thread of their own: the process must not
  // end before they are back (each adapter's restore is bounded by its commands' limits).
  WaitForDnsRestores(kDnsRestoreWaitMs);

  // Cleared before it is closed: a late second stop control must not signal a closed handle.
  g_stop_event.store(nullptr);
  stop_event.reset();
  TunnelLog("VarnelTunnel: stopped");
  ReportStatus(SERVICE_STOPPED, SERVICE_ACCEPT_STOP, 0, 0);
}

bool RunConsoleMode() {
  TunnelLog("VarnelTunnel console mode");
  std::fputws(L"Varnel tunnel service (console mode)\n", stdout);
  g_stop_requested.store(false);
  std::thread server;
  if (!StartServer(&server)) {
    std::fputws(L"The pipe server could not start.\n", stderr);
    return false;
  }
  std::fputws(L"Press Enter to stop...\n", stdout);
  std::fflush(stdout);
  std::fgetwc(stdin);
  StopServer(&server);
  return true;
}

int RunServiceProcess(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wcscmp(argv[1], L"--console") == 0) return RunConsoleMode() ? 0 : 1;
  wchar_t name[] = L"VarnelTunnel";
  const SERVICE_TABLE_ENTRYW table[] = {{name, ServiceMain}, {nullptr, nullptr}};
  if (StartServiceCtrlDispatcherW(table)) return 0;
  return static_cast<int>(GetLastError());
}

}  // namespace varnel::service
