// The varnelctl program as administrators run it: arguments, exit codes, streams.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include "tests/sim/temp_dir.h"
#include "tests/sim/xray_loader.h"

namespace {

// The outcome of one varnelctl process: its exit code, or -1 when it did not exit normally, plus
// the full text of both streams.
struct CtlRun {
  int exit_code;
  std::string out;
  std::string err;
};

// Runs varnelctl with `args` (shell words), feeding `input` on standard input.
CtlRun Varnelctl(const std::string& args, const std::string& input = "") {
  // Each run gets its own folder for the three redirection files, so runs never see each other's
  // output.
  varnel::sim::TempDir dir;
  const std::string in = (dir / "in").string(), out = (dir / "out").string(), err = (dir / "err").string();
  std::ofstream(in, std::ios::binary) << input;
  // args is pasted unquoted into a shell command line, so the shell splits it into words; standard
  // input, output and error are all redirected to files.
  const std::string command =
      std::string(VARNELCTL_PATH) + " " + args + " <" + in + " >" + out + " 2>" + err;
  const int status = std::system(command.c_str());
  auto read = [](const std::string& file) {
    std::ifstream f(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // std::system returns a wait status here. WEXITSTATUS is meaningful only when WIFEXITED holds,
  // so a run ended by a signal is reported as -1.
  return CtlRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, read(out), read(err)};
}

// A configuration holding every section that inspect reads. In JSON the doubled backslash stands
// for one backslash in the blocked program's path.
const char kConfig[] =
    R"({"__varnel_blocked_apps":["C:\\Apps\\game.exe"], "varnelMeta": {"panelHost": "panel.example.org",)"
    R"( "bypassSubnets": ["10.0.0.0/8"], "directDomains": ["domain:example.org", "no spaces"],)"
    R"( "shareProxyPorts": [1080, "2080"]}, "dns": {"servers": ["10.0.0.53", "8.8.8.8"]},)"
    R"( "inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks"}],)"
    R"( "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "vpn.example.com", "port": 443}]}}]})";

TEST(Varnelctl, UsageErrors) {
  // Each of these argument lists is missing a word, has one too many, or has an unknown command or
  // option. Each must give exit code 2, the usage text on standard error and nothing on standard
  // output.
  for (const char* args : {"", "nonsense", "inspect", "inspect a b", "tunnel-config", "ping x", "status x",
                           "stop now", "start", "start --proxy-only", "start --fast f.json", "start a b", "delay",
                           "delay http://example.com/", "delay --socks 10808", "delay --port 1 http://x/",
                           "delay --socks 1 --config f http://x/", "service", "service start", "service install now"}) {
    const CtlRun r = Varnelctl(args);
    EXPECT_EQ(r.exit_code, 2) << args;
    EXPECT_NE(r.err.find("usage: varnelctl"), std::string::npos) << args;
    EXPECT_EQ(r.out, "") << args;
  }
}

TEST(Varnelctl, ServiceCommandsNeedWindows) {
  // These argument lists are well formed, so they get past the usage check and fail with exit 1 on
  // the platform instead. Compare "start" alone, which is a usage error.
  for (const char* args : {"ping", "status", "stop", "start -", "start --proxy-only f.json"}) {
    const CtlRun r = Varnelctl(args);
    EXPECT_EQ(r.exit_code, 1) << args;
    EXPECT_EQ(r.err, "varnelctl: the tunnel service runs on Windows only\n") << args;
  }
}

TEST(Varnelctl, DelayPrintsMinusOneAndFailsWhenNothingAnswers) {
  // Port 1 is expected to be closed. The probe fails, yet -1 is still printed on standard output
  // along with exit code 1.
  const CtlRun closed = Varnelctl("delay --socks 1 http://example.com/");
  EXPECT_EQ(closed.exit_code, 1);
  EXPECT_EQ(closed.out, "-1\n");
  // No Xray on this machine: the server probe cannot run.
  const CtlRun server = Varnelctl("delay --config - https://www.google.com/generate_204", "{}");
  EXPECT_EQ(server.exit_code, 1);
  EXPECT_EQ(server.out, "-1\n");
  // A port that is zero, above 65535, negative or not a number is a usage error (exit 2) with its
  // own message rather than the usage text.
  for (const char* port : {"0", "65536", "x", "-1"}) {
    const CtlRun bad = Varnelctl(std::string("delay --socks ") + port + " http://example.com/");
    EXPECT_EQ(bad.exit_code, 2) << port;
    EXPECT_EQ(bad.err, "varnelctl: --socks wants a port from 1 to 65535\n") << port;
  }
}

TEST(Varnelctl, UnreadableFileIsAClearError) {
  const CtlRun r = Varnelctl("inspect /nonexistent/config.json");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "varnelctl: cannot read /nonexistent/config.json\n");
}

// The expectation shows what inspect keeps. The port string "2080" becomes the number 2080, "no
// spaces" is dropped from directDomains, only the first DNS server is reported, and all three
// socks ports come from the single socks inbound at 10808.
TEST(Varnelctl, InspectReportsWhatTheEnginesRead) {
  const CtlRun r = Varnelctl("inspect -", kConfig);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json j = nlohmann::json::parse(r.out);
  const nlohmann::json expected = {
      {"panelHost", "panel.example.org"},
      {"bypassSubnets", {"10.0.0.0/8"}},
      {"blockedApps", {R"(C:\\Apps\\game.exe)"}},
      {"directDomains", {"domain:example.org"}},
      {"shareProxyPorts", {1080, 2080}},
      {"serverAddress", "vpn.example.com"},
      {"dnsServers", {"10.0.0.53"}},
      {"tunnelSocksPort", 10808},
      {"proxySocksPort", 10808},
      {"pluginSocksPort", 10808},
      {"balanced", true},
  };
  EXPECT_EQ(j, expected) << j.dump(2);
}

TEST(Varnelctl, InspectOfAConfigurationWithoutServer) {
  // Malformed JSON is not an error for inspect. It exits 0 and reports an empty server, balanced
  // false and a tunnel socks port of 10807.
  const CtlRun r = Varnelctl("inspect -", "{\"inbounds\": [}");
  ASSERT_EQ(r.exit_code, 0);
  const nlohmann::json j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["serverAddress"], "");
  EXPECT_EQ(j["balanced"], false);
  EXPECT_EQ(j["tunnelSocksPort"], 10807);
}

TEST(Varnelctl, TunnelConfigPrintsLoadableTextAndEngineLines) {
  varnel::sim::TempDir dir;
  std::ofstream(dir / "c.json", std::ios::binary) << kConfig;
  const CtlRun r = Varnelctl("tunnel-config " + (dir / "c.json").string());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The printed configuration must load in the simulated loader with no error. It must drop
  // varnelMeta and turn the blocked path into a process rule by file name. The engine's log lines
  // go to standard error, not into the printed text.
  EXPECT_EQ(varnel::sim::XrayLoadError(r.out), "");
  EXPECT_EQ(r.out.find("varnelMeta"), std::string::npos);
  EXPECT_NE(r.out.find(R"("process": ["game.exe"])"), std::string::npos);
  EXPECT_NE(r.err.find("VPN Service: Extracted server address: vpn.example.com\n"), std::string::npos);
  EXPECT_NE(r.err.find("log: Xray routing rules injected (api/stats + bypass)\n"), std::string::npos);
}

TEST(Varnelctl, ProxyConfigAddsTheApiAndNamesItsAddress) {
  const CtlRun r = Varnelctl("proxy-config -", R"({"log": {"loglevel": "warning"}, "inbounds": []})");
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(varnel::sim::XrayLoadError(r.out), "");
  EXPECT_NE(r.out.find("\"StatsService\""), std::string::npos);
  EXPECT_NE(r.err.find("Detected Xray API address: 127.0.0.1:"), std::string::npos) << r.err;
}

// Xray may run as the service: a log file the configuration names would be a file SYSTEM
// writes wherever a user asks.
TEST(Varnelctl, PrintedConfigurationsWriteNoLogFileOfTheConfigurations) {
  const std::string config =
      R"({"log": {"access": "C:\\Windows\\System32\\drivers\\etc\\hosts", "error": "C:\\Windows\\win.ini"},)"
      R"( "inbounds": [{"tag": "socks-in", "port": 10808, "protocol": "socks"}],)"
      R"( "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "vpn.example.com", "port": 443}]}}]})";
  // Both printing commands get the same check: the access log becomes "none", the error log
  // becomes empty, and no escaped Windows path from the input survives anywhere in the output.
  for (const char* command : {"tunnel-config -", "proxy-config -"}) {
    SCOPED_TRACE(command);
    const CtlRun r = Varnelctl(command, config);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    std::string error;
    const nlohmann::json printed = varnel::sim::ParseXrayConfig(r.out, &error);
    ASSERT_TRUE(error.empty()) << error;
    EXPECT_EQ(printed["log"]["access"], "none");
    EXPECT_EQ(printed["log"]["error"], "");
    EXPECT_EQ(r.out.find("C:\\\\Windows"), std::string::npos) << r.out;
  }
}

}  // namespace
