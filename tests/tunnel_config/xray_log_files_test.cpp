// A configuration is the user's text and Xray may run as the service: whatever it names
// as a log file, the configuration Xray gets writes no file.
#include "engine/support/xray_log_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "engine/proxy/api_injection.h"
#include "engine/tunnel/tunnel_config.h"
#include "tests/sim/sim_machine.h"
#include "tests/sim/temp_dir.h"
#include "tests/sim/xray_loader.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A path inside the folder whose programs run at sign-in, the kind of place a log file must never
// be created by a service-run Xray.
constexpr char kStartup[] = R"(C:\\ProgramData\\Microsoft\\Windows\\Start Menu\\Programs\\StartUp\\run.bat)";

// What Xray would do with the log object: the file each log goes to, or "" for none
// and "stdout" for standard output (Xray's documented reading of the two members).
std::string LogTargets(const std::string& text) {
  std::string error;
  const json parsed = varnel::sim::ParseXrayConfig(text, &error);
  EXPECT_TRUE(error.empty()) << error << "\n" << text;
  // Text that cannot be parsed, or has no "log" object, gets Xray's default of both logs on
  // standard output.
  if (parsed.is_discarded() || !parsed.contains("log")) return "access=stdout error=stdout";
  std::string out;
  for (const char* name : {"access", "error"}) {
    const json& log = parsed["log"];
    // A missing or non-string member reads as "", so {"access": 5} counts as unset rather than as
    // a file.
    const std::string value = log.contains(name) && log[name].is_string() ? log[name].get<std::string>() : "";
    // "none" becomes an empty target and "" becomes "stdout": {"access": "none"} with no error
    // member yields "access= error=stdout".
    out += std::string(out.empty() ? "" : " ") + name + "=" +
           (value == "none" ? std::string() : value.empty() ? std::string("stdout") : value);
  }
  return out;
}

struct Case {
  const char* name;
  std::string config;
  const char* targets;  // after the pin; null where the test's parser cannot tell (letter case)
  // What PinXrayLogFiles must return: true only when it had to rewrite the text.
  bool changes;
};

std::vector<Case> Cases() {
  // Closes the outer object, so every config below is completed by appending it.
  const std::string outbounds = R"(, "outbounds": [{"protocol": "vless"}]})";
  return {
      {"both files", std::string(R"({"log": {"access": ")") + kStartup + R"(", "error": ")" + kStartup +
                         R"(", "loglevel": "debug"})" + outbounds,
       "access= error=stdout", true},
      {"names in other letter cases", std::string(R"({"Log": {"ACCESS": "C:\\x.txt", "Error": "C:\\y.txt"})") + outbounds,
       nullptr, true},
      {"comments around the members",
       std::string("{/* a */ \"log\" /* b */ : { // c\n \"access\" : \"C:\\\\x.txt\" # d\n }") + outbounds,
       "access= error=stdout", true},
      {"already off", std::string(R"({"log": {"access": "none", "error": "none"})") + outbounds, "access= error=", false},
      {"error to standard output", std::string(R"({"log": {"access": "none", "error": ""})") + outbounds,
       "access= error=stdout", false},
      {"no log object", std::string(R"({"inbounds": [])") + outbounds, "access=stdout error=stdout", false},
      {"a non-string value", std::string(R"({"log": {"access": 5})") + outbounds, "access= error=stdout", true},
  };
}

TEST(XrayLogFiles, PinnedWhateverTheConfigurationNames) {
  for (const Case& row : Cases()) {
    SCOPED_TRACE(row.name);
    std::string text = row.config;
    EXPECT_EQ(varnel::PinXrayLogFiles(&text), row.changes);
    EXPECT_EQ(text.find("C:\\\\"), std::string::npos) << text;  // no path of the configuration's is left
    // Rows with other letter cases are skipped, since LogTargets looks only for the lower-case
    // "log", "access" and "error".
    if (row.targets != nullptr) EXPECT_EQ(LogTargets(text), row.targets) << text;
  }
}

TEST(XrayLogFiles, TheTunnelRewritePinsThem) {
  varnel::sim::TempDir dir;
  // Points the program-data folder at a temporary one, so whatever the rewrite puts there stays
  // inside the test's folder.
  varnel::sim::SystemMachine().paths.program_data = dir.path();
  const std::string config = std::string(R"({"log": {"access": ")") + kStartup +
                             R"("}, "inbounds": [{"tag": "socks", "port": 10808, "protocol": "socks"}],)"
                             R"( "outbounds": [{"protocol": "vless", "settings": {"vnext": [{"address": "203.0.113.5"}]}}]})";
  // The rewrite's messages on standard error are captured and thrown away, keeping the test's
  // output quiet.
  testing::internal::CaptureStderr();
  const varnel::TunnelRewriteOutput out = varnel::RewriteTunnelConfig({}, config);
  testing::internal::GetCapturedStderr();
  // Access is pinned to "none"; error, never named, is left reading as standard output.
  EXPECT_EQ(LogTargets(out.config), "access= error=stdout");
}

TEST(XrayLogFiles, TheProxyInjectionPinsThem) {
  varnel::sim::TempDir dir;
  const fs::path file = dir.path() / "config.json";
  std::ofstream(file) << R"({"log": {"error": ")" << kStartup
                      << R"("}, "inbounds": [{"tag": "socks", "port": 10808, "protocol": "socks"}]})";
  varnel::sim::SimLocalPorts ports;
  ASSERT_TRUE(varnel::InjectXrayApi(file, ports, nullptr));
  std::ifstream in(file);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both members read as standard output, either because no log object is left or because neither
  // member names a file.
  EXPECT_EQ(LogTargets(text), "access=stdout error=stdout");
}

}  // namespace
