// Stand-in for tun2socks.exe in tests: accepts the real tool's flags, reports
// what it was given, then idles until killed (no adapter is created).
//
// Environment:
//   STUB_TUN2SOCKS_EXIT_AFTER_MS=N   exit 1 after N ms, as if it had crashed

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "stub_io.h"

namespace {

using stub::Err;
using stub::Out;

int Usage(const std::string& problem) {
  if (!problem.empty()) Err("tun2socks: " + problem + "\n");
  Err(
      "Usage of tun2socks:\n"
      "  -device string     use this device [driver://]name, e.g. wintun://Varnel\n"
      "  -proxy string      use this proxy [protocol://]host[:port], e.g. socks5://127.0.0.1:10808\n"
      "  -loglevel string   log level [debug|info|warning|error|silent]\n"
      "  (other -name value pairs are accepted and ignored)\n");
  return 2;
}

// Non-negative decimal, or -1 when the text is not one.
long long ParseCount(const char* text) {
  if (!text || !*text) return -1;
  long long value = 0;
  int digits = 0;
  for (; *text; ++text) {
    if (*text < '0' || *text > '9' || ++digits > 18) return -1;
    value = value * 10 + (*text - '0');
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  const std::vector<std::string> args(argv + 1, argv + argc);
  std::string device;
  std::string proxy;
  std::string loglevel = "info";
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Go's flag syntax: -name, --name, -name=value, -name value.
    if (arg.size() < 2 || arg[0] != '-') return Usage("unexpected argument: " + arg);
    const size_t start = (arg[1] == '-') ? 2 : 1;
    const size_t eq = arg.find('=', start);
    const std::string name = arg.substr(start, eq == std::string::npos ? std::string::npos : eq - start);
    if (name.empty()) return Usage("bad flag: " + arg);
    if (name == "version" || name == "v") {
      Out("tun2socks stub version 2.5.2\n");
      return 0;
    }
    std::string value;
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && (args[i + 1].empty() || args[i + 1][0] != '-')) {
      value = args[++i];
    } else if (name == "device" || name == "proxy" || name == "loglevel") {
      return Usage("flag needs an argument: -" + name);
    }
    // Unknown flags take their value (if any) and are otherwise ignored.
    if (name == "device") device = value;
    else if (name == "proxy") proxy = value;
    else if (name == "loglevel") loglevel = value;
  }
  if (device.empty() || proxy.empty()) return Usage("both -device and -proxy are required");

  Out("tun2socks stub: device=" + device + " proxy=" + proxy + " loglevel=" + loglevel + "\n");

  const long long exit_after = ParseCount(std::getenv("STUB_TUN2SOCKS_EXIT_AFTER_MS"));
  if (exit_after >= 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(exit_after));
    Err("tun2socks stub: simulated crash after " + std::to_string(exit_after) + " ms\n");
    return 1;
  }
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
