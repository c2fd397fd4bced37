// Round trips over the service's pipe, one connection per exchange as clients make
// them, against a bare echo over a pipe served the same way (the floor here), then the
// parts that make up the difference, and how fast a request to a missing pipe fails.
// Prints the median and the 99th percentile of each. Windows only; run under Wine here.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "engine/os/win/unique_handle.h"
#include "engine/support/tunnel_log.h"
#include "ipc/command.h"
#include "ipc/service_link.h"
#include "ipc/win/sc_handle.h"
#include "plugin/core/vpn_ipc_client.h"
#include "service/win/pipe_server_win.h"
#include "tests/win/win_pipe_client.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr wchar_t kEchoPipe[] = L"\\\\.\\pipe\\VarnelEchoBench";

// Serves one frame per connection and sends it back: the server loop's shape with
// nothing else in it.
void EchoServer(const std::atomic<bool>* stop) {
  while (!stop->load()) {
    HANDLE pipe = CreateNamedPipeW(kEchoPipe, PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                   PIPE_UNLIMITED_INSTANCES, 0x100000, 0x100000, 0, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) return;
    if (ConnectNamedPipe(pipe, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED) {
      char buffer[64];
      DWORD got = 0;
      if (ReadFile(pipe, buffer, sizeof buffer, &got, nullptr) && got > 0) {
        DWORD written = 0;
        WriteFile(pipe, buffer, got, &written, nullptr);
      }
      FlushFileBuffers(pipe);
      DisconnectNamedPipe(pipe);
    }
    CloseHandle(pipe);
  }
}

struct Figures {
  double median_us;
  double p99_us;
  int failures;
};

template <typename Exchange>
Figures Measure(int count, Exchange exchange) {
  std::vector<double> times;
  int failures = 0;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    const bool ok = exchange();
    const auto took = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    if (ok) {
      times.push_back(took);
    } else {
      ++failures;
    }
  }
  if (times.empty()) return {0, 0, failures};
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times[std::min(times.size() - 1, times.size() * 99 / 100)], failures};
}

void Print(const char* name, int count, const Figures& f) {
  std::printf("%-34s %6d %12.0f %12.0f %9d\n", name, count, f.median_us, f.p99_us, f.failures);
}

}  // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? std::max(10, std::atoi(argv[1])) : 1000;
  std::atomic<bool> stop{false};
  std::thread server([&stop] { varnel::service::RunPipeServer(&stop); });
  std::thread echo(EchoServer, &stop);
  if (!varnel::wintest::WaitForPipe(5000) || !varnel::wintest::WaitForPipe(5000, kEchoPipe)) {
    std::fprintf(stderr, "pipes did not come up\n");
    return 1;
  }
  for (int i = 0; i < 20; ++i) varnel::ipc::VpnIpcClient::Ping(nullptr);  // warm-up

  std::printf("%-34s %6s %12s %12s %9s\n", "exchange", "n", "median_us", "p99_us", "failures");
  Print("status, VpnIpcClient::QueryStatus", count, Measure(count, [] {
          varnel::ipc::StatusPayload status;
          return varnel::ipc::VpnIpcClient::QueryStatus(&status, nullptr);
        }));
  Print("status, bare frames", count, Measure(count, [] {
          varnel::wintest::RawPipe pipe;
          return pipe.Open(2500) && pipe.Exchange(4, "").rfind("OK running=", 0) == 0;
        }));
  Print("echo of 8 bytes, bare pipe", count, Measure(count, [] {
          varnel::wintest::RawPipe pipe(kEchoPipe);
          std::string reply(8, '\0');
          return pipe.Open(2500) && pipe.Write("12345678") && pipe.ReadExact(&reply[0], 8) && reply == "12345678";
        }));

  // The parts of an exchange above the floor, one by one.
  Print("part: one TunnelLog line", count, Measure(count, [] {
          varnel::TunnelLog("bench: one log line");
          return true;
        }));
  Print("part: caller check (own pid)", count, Measure(count, [] {
          varnel::os::win::UniqueHandle process(
              OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, GetCurrentProcessId()));
          wchar_t image[1024];
          DWORD length = 1024;
          const bool ok = process.valid() && QueryFullProcessImageNameW(process.get(), 0, image, &length);
          return ok && !varnel::service::GetInstallDirectory().empty();
        }));
  Print("part: server-process check, none", count, Measure(count, [] {
          return !varnel::ipc::SystemServiceLink().ServiceProcessId().has_value();
        }));
  {
    // The server-process check asks the service control manager for the service's
    // process: measured with a service entry installed (never started).
    varnel::ipc::win::ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    varnel::ipc::win::ScHandle service(
        manager.get() == nullptr
            ? nullptr
            : CreateServiceW(manager.get(), varnel::ipc::kServiceNameW, L"Varnel Tunnel (bench)", SERVICE_ALL_ACCESS,
                             SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                             L"C:\\nonexistent\\tunnel_service.exe", nullptr, nullptr, nullptr, nullptr, nullptr));
    if (service.get() != nullptr) {
      Print("part: server-process check (SCM)", count, Measure(count, [] {
              return varnel::ipc::SystemServiceLink().ServiceProcessId().has_value();
            }));
      DeleteService(service.get());
    }
  }

  stop.store(true);
  varnel::service::WakePipeServer();
  { varnel::wintest::RawPipe wake(kEchoPipe); wake.Open(1000); }
  server.join();
  echo.join();

  // No pipe at all (a service whose server is gone looks the same to a client).
  const Figures dead = Measure(20, [] { return !varnel::ipc::VpnIpcClient::Ping(nullptr); });
  Print("ping with no pipe (fails)", 20, dead);
  return 0;
}
