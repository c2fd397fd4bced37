// Proxy mode on the simulated machine in real time: what a start costs beyond its two
// fixed 500 ms waits until the system proxy points at Xray, how long a stop takes, and
// what the delay probe costs over a bare SOCKS5 CONNECT plus HEAD through the same local
// peer, measured the same way.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "engine/probe/delay_probe.h"
#include "engine/proxy/proxy_service.h"
#include "tests/sim/sim_machine.h"
#include "tests/support/loopback_listener.h"
#include "tests/sim/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Subtracted from each start's measured time so only the rest is recorded.
constexpr double kFixedWaitsMs = 500 + 500;
// Its socks-in port 10808 is what the start loop waits to see in the system proxy.
constexpr char kConfig[] =
    R"({"inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808}],)"
    R"( "outbounds": [{"tag": "proxy", "protocol": "vless"}]})";

double MsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct ProxyMachine {
  // dir is declared before machine, so it exists when the body builds the app, xray and temp
  // folders under it.
  ProxyMachine() {
    machine.paths.cwd = dir / "app";
    machine.paths.elevated = false;  // proxy mode runs in the application
    machine.paths.temp = dir / "temp";
    machine.paths.local_app_data = dir / "LocalAppData";
    fs::create_directories(machine.paths.cwd / "xray");
    fs::create_directories(machine.paths.temp);
    // Each temporary ofstream writes stub and closes at the end of its statement.
    for (const char* name : {"xray.exe", "geoip.dat"}) std::ofstream(machine.paths.cwd / "xray" / name) << "stub";
  }
  varnel::sim::TempDir dir;
  varnel::sim::SimMachine machine;
};

void BM_ProxyStartUntilApplied(benchmark::State& state) {
  ProxyMachine m;
  for (auto _ : state) {
    varnel::ProxyService proxy(m.machine.os);
    const Clock::time_point start = Clock::now();
    proxy.Start(kConfig);
    while (m.machine.system_proxy.Get().server != "socks=localhost:10808") std::this_thread::yield();
    const double ms = MsSince(start);
    // Only the time beyond the fixed waits is recorded: 1180 ms measured becomes 0.18 s.
    state.SetIterationTime((ms - kFixedWaitsMs) / 1000.0);
    const Clock::time_point stop = Clock::now();
    proxy.Stop();
    // Overwritten each iteration, so it shows the last stop.
    state.counters["stop_ms"] = MsSince(stop);
    // Resets the system proxy so the next iteration's wait cannot see this iteration's value.
    m.machine.system_proxy.Set(varnel::os::ProxySettings{});
  }
}
BENCHMARK(BM_ProxyStartUntilApplied)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// A local SOCKS5 peer that answers every HEAD itself, connection after connection.
class Peer {
 public:
  // One thread accepts and serves connections one at a time, in order.
  Peer() {
    listener_ = varnel::test::OpenLoopbackListener(64, &port_);
    thread_ = std::thread([this] {
      for (;;) {
        const int fd = accept(listener_, nullptr, nullptr);
        // accept fails once the destructor shuts the listener down, which ends the thread.
        if (fd < 0) return;
        Serve(fd);
        close(fd);
      }
    });
  }
  ~Peer() {
    // shutdown wakes the thread blocked in accept, so join does not wait for another connection.
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Takes a three-byte greeting and answers no authentication, reads a five-byte request head
  // whose last byte is a domain name length, then the name and two port bytes, and answers
  // success; any short read ends the connection.
  static void Serve(int fd) {
    char buffer[1024];
    if (recv(fd, buffer, 3, MSG_WAITALL) != 3) return;
    send(fd, "\x05\x00", 2, MSG_NOSIGNAL);
    if (recv(fd, buffer, 5, MSG_WAITALL) != 5) return;
    // Name length plus two port bytes: probe.example gives 13 + 2 = 15; at most 257, inside the
    // buffer.
    const int rest = static_cast<unsigned char>(buffer[4]) + 2;
    if (recv(fd, buffer, rest, MSG_WAITALL) != rest) return;
    send(fd, "\x05\x00\x00\x01\x7f\x00\x00\x01\x00\x50", 10, MSG_NOSIGNAL);
    std::string request;
    // Reads until the blank line that ends the HTTP headers; a closed or failed read gives up
    // without replying.
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const char reply[] = "HTTP/1.1 204 No Content\r\n\r\n";
    // sizeof counts the terminating NUL, hence the minus one.
    send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL);
  }
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
};

void BM_DelayProbe(benchmark::State& state) {
  Peer peer;
  varnel::sim::SimMachine machine;
  // Parsed once, outside the timed loop.
  const varnel::ProbeTarget target = *varnel::ParseProbeUrl("http://probe.example/generate_204");
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!varnel::ProbeThroughSocks(machine.os, peer.port(), target, 8000)) {
      // One failed probe stops the benchmark with an error instead of timing a failure.
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(MsSince(start) / 1000.0);
  }
}
BENCHMARK(BM_DelayProbe)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The same exchange written straight on a socket.
void BM_RawSocksHead(benchmark::State& state) {
  Peer peer;
  const std::string name = "probe.example";
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    // Socket creation and close fall inside the timed span.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(peer.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    char buffer[1024];
    // Same order the peer expects: greeting, a CONNECT by domain name, then the HEAD request.
    send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
    recv(fd, buffer, 2, MSG_WAITALL);
    std::string request("\x05\x01\x00\x03", 4);
    request += static_cast<char>(name.size());
    request += name;
    // Needs the explicit length because the port bytes begin with a NUL that would otherwise end
    // the string at once; 0x0050 is port 80 in network order.
    request += std::string("\x00\x50", 2);
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    recv(fd, buffer, 10, MSG_WAITALL);
    const std::string head =
        "HEAD /generate_204 HTTP/1.1\r\nHost: probe.example\r\nUser-Agent: Varnel/1.0\r\nConnection: close\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    std::string reply;
    // Reads until the end of the reply headers or until the peer closes.
    while (reply.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      reply.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    state.SetIterationTime(MsSince(start) / 1000.0);
  }
}
BENCHMARK(BM_RawSocksHead)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
