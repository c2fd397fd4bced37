// varnelctl.exe's offline commands under Wine: same bytes in and out as on the host.
#include <windows.h>

#include <gtest/gtest.h>

#include "engine/os/system_os.h"
#include "tests/win/win_test_util.h"

namespace fs = std::filesystem;
using varnel::wintest::ExeDir;

namespace {

struct Result {
  // 99 remains when the launch fails or the process is still running after 30 seconds. 98 means it
  // exited but no code could be read.
  std::uint32_t exit_code = 99;
  std::string output;  // standard output and standard error together
};

// Small outputs only: standard output is read to its end before standard error.
Result Varnelctl(const std::string& args) {
  Result result;
  varnel::os::LaunchRequest request;
  // Only the executable path is quoted here. Callers quote file arguments themselves, as the tests
  // do.
  request.command_line = "\"" + (ExeDir() / "varnelctl.exe").string() + "\" " + args;
  request.capture_output = true;
  varnel::os::Launch launch = varnel::os::SystemOs().processes->Start(request);
  if (!launch.process || !launch.stdout_pipe || !launch.stderr_pipe) return result;
  char buffer[4096];
  // Each pipe is drained until Read returns 0. The output is standard output followed by standard
  // error, so lines from the two streams are not interleaved in time order.
  for (varnel::os::OutputPipe* pipe : {launch.stdout_pipe.get(), launch.stderr_pipe.get()}) {
    for (size_t n; (n = pipe->Read(buffer, sizeof buffer)) > 0;) result.output.append(buffer, n);
  }
  if (launch.process->WaitForExit(30000)) result.exit_code = launch.process->ExitCode().value_or(98);
  return result;
}

TEST(WinVarnelctl, TunnelConfigKeepsLineEndsAndCutsMetadata) {
  varnel::wintest::WinTempDir dir;
  const fs::path file = dir.path() / "config.json";
  // The config carries varnelMeta with a panel host and a vless server address. tunnel-config must
  // drop varnelMeta and turn the host and address into domain and ip rules.
  std::ofstream(file, std::ios::binary)
      << "{\"varnelMeta\": {\"panelHost\": \"panel.example.org\"},\n"
         "\"inbounds\": [{\"tag\": \"socks\", \"port\": 10808, \"protocol\": \"socks\"}],\n"
         "\"outbounds\": [{\"protocol\": \"vless\", \"settings\": {\"vnext\": [{\"address\": \"1.2.3.4\"}]}}]}\n";
  const Result r = Varnelctl("tunnel-config \"" + file.string() + "\"");
  EXPECT_EQ(r.exit_code, 0u) << r.output;
  EXPECT_EQ(r.output.find("varnelMeta"), std::string::npos);
  EXPECT_NE(r.output.find("\"domain\": [\"panel.example.org\"]"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\"ip\": [\"1.2.3.4\"]"), std::string::npos);
  EXPECT_NE(r.output.find("\"port\": 10086"), std::string::npos);
  // Only the engine's own standard-error lines may carry CRLF; the configuration never does.
  const std::string config_part = r.output.substr(r.output.find("{\n\"routing\""));
  EXPECT_EQ(config_part.substr(0, config_part.find("}\n") + 2).find('\r'), std::string::npos);
}

TEST(WinVarnelctl, InspectAndUsage) {
  varnel::wintest::WinTempDir dir;
  const fs::path file = dir.path() / "config.json";
  std::ofstream(file, std::ios::binary) << R"({"inbounds": [{"tag": "socks-in", "port": 2080}]})";
  const Result inspect = Varnelctl("inspect \"" + file.string() + "\"");
  EXPECT_EQ(inspect.exit_code, 0u);
  EXPECT_NE(inspect.output.find("\"tunnelSocksPort\": 2080"), std::string::npos) << inspect.output;
  EXPECT_NE(inspect.output.find("\"balanced\": true"), std::string::npos);

  // With no file argument the exit code is 2. An unreadable file gives 1 plus a message naming the
  // path.
  EXPECT_EQ(Varnelctl("inspect").exit_code, 2u);
  const Result missing = Varnelctl("inspect C:\\no\\such\\file.json");
  EXPECT_EQ(missing.exit_code, 1u);
  EXPECT_NE(missing.output.find("varnelctl: cannot read C:\\no\\such\\file.json"), std::string::npos);
}

TEST(WinVarnelctl, ProxyConfigNamesTheApiAddress) {
  varnel::wintest::WinTempDir dir;
  const fs::path file = dir.path() / "config.json";
  std::ofstream(file, std::ios::binary) << R"({"log": {"loglevel": "warning"}, "inbounds": []})";
  const Result r = Varnelctl("proxy-config \"" + file.string() + "\"");
  EXPECT_EQ(r.exit_code, 0u) << r.output;
  // proxy-config output must mention StatsService and report the API address it detected on
  // 127.0.0.1.
  EXPECT_NE(r.output.find("\"StatsService\""), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Detected Xray API address: 127.0.0.1:"), std::string::npos);
}

}  // namespace
