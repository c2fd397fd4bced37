// strellan-host on its documented example, and on input it must refuse.
#include <flutter/method_result.h>
#include <flutter/standard_method_codec.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "tests/plugin/plugin_harness.h"
#include "tests/sim/strellan_host.h"

namespace varnel::test {
namespace {

// Runs the host over in-memory streams, returns its exit status through status and its error
// stream through diagnostics when one is given, and parses each line of standard output as one
// JSON document, so a non-JSON output line throws out of the test.
std::vector<nlohmann::json> RunHost(const std::string& input, int* status, std::string* diagnostics = nullptr) {
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  *status = sim::RunStrellanHost(in, out, err);
  if (diagnostics != nullptr) *diagnostics = err.str();
  std::vector<nlohmann::json> lines;
  std::istringstream text(out.str());
  std::string line;
  while (std::getline(text, line)) lines.push_back(nlohmann::json::parse(line));
  return lines;
}

// Unlike the codec test's helper this skips no spaces: the host writes hex as one unbroken run of
// lowercase digit pairs.
Bytes FromHex(const std::string& hex) {
  Bytes bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

TEST(StrellanHost, TheDocumentedSessionConnectsAndDisconnects) {
  // Reads the whole scenario file from the source tree, so the test depends on VARNEL_SOURCE_DIR
  // pointing at it.
  std::ifstream file(std::string(VARNEL_SOURCE_DIR) + "/tests/sim/scenarios/strellan_connect.jsonl");
  std::stringstream input;
  input << file.rdbuf();
  int status = -1;
  std::vector<nlohmann::json> lines = RunHost(input.str(), &status);
  EXPECT_EQ(status, 0);
  ASSERT_FALSE(lines.empty());
  // The host's last output line is a summary object rather than a message, so it is checked and
  // removed before the rest are sorted into replies and events.
  EXPECT_EQ(lines.back(), nlohmann::json({{"service_session", false}}));
  lines.pop_back();
  std::map<int, std::string> replies;
  std::vector<std::string> events;
  for (const nlohmann::json& line : lines) {
    EXPECT_EQ(line["thread"], "platform") << line.dump();
    const std::string text = DescribeEnvelope(FromHex(line["hex"].get<std::string>()));
    if (line.contains("reply")) {
      // Replies are keyed by "to", the input line of the call they answer, and no call may be
      // answered twice.
      EXPECT_EQ(replies.count(line["to"].get<int>()), 0u) << "answered twice: " << line.dump();
      replies[line["to"].get<int>()] = text;
    } else {
      events.push_back(text);
    }
  }
  EXPECT_EQ(replies[2], "ok: null");  // listen
  EXPECT_EQ(replies[3], "ok: {\"adapterPresent\": false, \"running\": false, \"tunnelReady\": false}");
  EXPECT_EQ(replies[4], "ok: false");
  EXPECT_EQ(replies[6], "ok: false");
  // Events are lists of strings whose last item is the state; the first two and the last are
  // pinned exactly, while a CONNECTED event only has to appear somewhere between them.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0], R"(ok: ["0", "0", "0", "0", "0", "DISCONNECTED"])");
  EXPECT_EQ(events[1], R"(ok: ["0", "0", "0", "0", "0", "CONNECTING"])");
  EXPECT_TRUE(std::any_of(events.begin(), events.end(),
                          [](const std::string& e) { return e.find("\"CONNECTED\"") != std::string::npos; }));
  EXPECT_EQ(events.back(), R"(ok: ["0", "0", "0", "0", "0", "DISCONNECTED"])");
  // The documented exchange.
  EXPECT_EQ(lines[2]["hex"], "000d03070e6164617074657250726573656e7402070772756e6e696e6702070b74756e6e656c526561647902");
}

TEST(StrellanHost, BadInputIsRefusedWithItsPlace) {
  struct Case {
    const char* input;
    const char* message;
  };
  const Case cases[] = {
      {"", "no setting line"},
      {"[1]\n", "the first line must be a JSON object"},
      {"{\"service\": \"maybe\"}\n", "\"service\" must be"},
      {"{\"elevated\": 1}\n", "\"elevated\" must be true or false"},
      {"{\"timing\": \"yes\"}\n", "\"timing\" must be true or false"},
      {"{\"service_tunnel\": {}}\n", "\"service_tunnel\" needs \"service\": \"running\""},
      {"{\"service\": \"running\", \"service_tunnel\": []}\n", "\"service_tunnel\" must be a configuration object"},
      {"{\"service\": \"running\", \"time_scale\": 20, \"service_tunnel\": {\"outbounds\": []}}\n", "the service's tunnel did not connect"},
      {"{}\n{\"send\": \"strellan\", \"hex\": \"0g\"}\n", "line 2: expected"},
      {"{}\n\n{\"wait\": 5}\n", "line 3: expected"},
  };
  for (const Case& row : cases) {
    int status = -1;
    std::string diagnostics;
    RunHost(row.input, &status, &diagnostics);
    EXPECT_EQ(status, 2) << row.input;
    EXPECT_NE(diagnostics.find(row.message), std::string::npos) << diagnostics;
  }
}

// Two lowercase hex digits per byte; the three-character buffer holds the two digits and the
// terminator snprintf writes.
std::string Hex(const Bytes& bytes) {
  std::string text;
  char digits[3];
  for (std::uint8_t byte : bytes) {
    std::snprintf(digits, sizeof(digits), "%02x", byte);
    text += digits;
  }
  return text;
}

// An unelevated application and a stopped service that takes `service_start_ms` to
// start: a tunnel start with `config`, `wait_ms`, then a stop. The replies by line.
std::map<int, std::string> StartWaitStop(nlohmann::json setting_changes, const std::string& config, int wait_ms) {
  // Only the scenario's first line, its setting, is reused; the service is forced to stopped and
  // the application to unelevated, then setting_changes is merged last so the caller's keys win.
  std::ifstream file(std::string(VARNEL_SOURCE_DIR) + "/tests/sim/scenarios/strellan_connect.jsonl");
  std::string first;
  std::getline(file, first);
  nlohmann::json setting = nlohmann::json::parse(first);
  setting["service"] = "stopped";
  setting["elevated"] = false;
  setting.update(setting_changes);
  const std::string start = Hex(EncodeCall(
      "startVless", Map({{"remark", flutter::EncodableValue("Home")}, {"config", flutter::EncodableValue(config)}})));
  const std::string stop = Hex(EncodeCall("stopVless", flutter::EncodableValue()));
  // Four input lines: setting, start, wait, stop, so the start is answered as reply 2 and the stop
  // as reply 4.
  const std::string input = setting.dump() + "\n{\"send\": \"strellan\", \"hex\": \"" + start +
                            "\"}\n{\"wait_ms\": " + std::to_string(wait_ms) +
                            "}\n{\"send\": \"strellan\", \"hex\": \"" + stop + "\"}\n";
  int status = -1;
  const std::vector<nlohmann::json> lines = RunHost(input, &status);
  EXPECT_EQ(status, 0);
  std::map<int, std::string> replies;
  // Events are dropped; only the replies, keyed by the line they answer, are returned.
  for (const nlohmann::json& line : lines) {
    if (line.contains("reply")) replies[line["to"].get<int>()] = DescribeEnvelope(FromHex(line["hex"].get<std::string>()));
  }
  return replies;
}

TEST(StrellanHost, AStoppedServiceIsStartedForAnUnelevatedTunnel) {
  // The service needs 1000 ms to start and the wait is 3000 ms, so it is up well before the stop
  // arrives.
  std::map<int, std::string> replies = StartWaitStop(
      {{"service_start_ms", 1000}},
      R"({"outbounds":[{"protocol":"vless","settings":{"vnext":[{"address":"vpn.example.net","port":443}]}}]})",
      3000);
  EXPECT_EQ(replies[2], "ok: false");  // not ELEVATION_REQUIRED: the service carries it
  EXPECT_EQ(replies[4], "ok: false");
}

TEST(StrellanHost, AStopWhileTheServiceStartsCancelsTheStart) {
  // Ten of the client's polls.
  std::map<int, std::string> replies =
      StartWaitStop({{"service_start_ms", 2500}, {"time_scale", 20}}, R"({"outbounds":[{"protocol":"vless"}]})", 500);
  // Half a second in, the service is still starting: the stop lands first.
  EXPECT_EQ(replies[2], "error: ABORTED: VPN start cancelled");
  // The stop itself is still answered normally even though it cancelled the start.
  EXPECT_EQ(replies[4], "ok: false");
}

// The documented example's setting, changed.
nlohmann::json ExampleSetting(const nlohmann::json& changes) {
  // Like StartWaitStop's setting, but nothing is forced: only the caller's changes are merged over
  // the scenario's first line.
  std::ifstream file(std::string(VARNEL_SOURCE_DIR) + "/tests/sim/scenarios/strellan_connect.jsonl");
  std::string first;
  std::getline(file, first);
  nlohmann::json setting = nlohmann::json::parse(first);
  setting.update(changes);
  return setting;
}

std::string SendLine(const std::string& channel, const Bytes& bytes) {
  // The channel is pasted into the JSON text without escaping, so it must not contain quotes or
  // backslashes.
  return "{\"send\": \"" + channel + "\", \"hex\": \"" + Hex(bytes) + "\"}\n";
}

struct Session {
  std::map<int, std::string> replies;
  std::vector<std::string> events;
  bool service_session = false;  // the service still ran a session at the end
};

// Unlike RunHost's callers above, a service_session summary line is picked out wherever it appears
// instead of being assumed last, and a nonzero status is reported together with the host's
// diagnostics.
Session RunSession(const std::string& input) {
  int status = -1;
  std::string diagnostics;
  const std::vector<nlohmann::json> lines = RunHost(input, &status, &diagnostics);
  EXPECT_EQ(status, 0) << diagnostics;
  Session session;
  for (const nlohmann::json& line : lines) {
    if (line.contains("service_session")) {
      session.service_session = line["service_session"].get<bool>();
      continue;
    }
    const std::string text = DescribeEnvelope(FromHex(line["hex"].get<std::string>()));
    if (line.contains("reply")) {
      session.replies[line["to"].get<int>()] = text;
    } else {
      session.events.push_back(text);
    }
  }
  return session;
}

TEST(StrellanHost, AProxyStartXrayRefusesAnswersWithXraysReason) {
  // A trailing comma: Xray's loader refuses it, so the start must not be answered as success.
  const std::string config =
      R"({"inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808},],)"
      R"( "outbounds": [{"protocol": "vless"}]})";
  // Input lines: setting, listen on the status channel, the start, then a wait, so the start's
  // answer is reply 3.
  const std::string input =
      ExampleSetting({{"time_scale", 20}}).dump() + "\n" +
      SendLine("strellan/status", EncodeCall("listen", flutter::EncodableValue())) +
      SendLine("strellan", EncodeCall("startVless", Map({{"remark", flutter::EncodableValue("Home")},
                                                         {"config", flutter::EncodableValue(config)},
                                                         {"proxy_only", flutter::EncodableValue(true)}}))) +
      "{\"wait_ms\": 3000}\n";
  const Session session = RunSession(input);
  ASSERT_EQ(session.replies.count(3), 1u);
  // rfind with position 0 only matches at the start, so this checks the reply begins with the
  // START_FAILED prefix.
  EXPECT_EQ(session.replies.at(3).rfind("error: START_FAILED: ", 0), 0u) << session.replies.at(3);
  EXPECT_NE(session.replies.at(3).find("failed to load config files"), std::string::npos) << session.replies.at(3);
  // A failed start must never have announced CONNECTED to the listener.
  for (const std::string& event : session.events) EXPECT_EQ(event.find("\"CONNECTED\""), std::string::npos) << event;
}

TEST(StrellanHost, AProxyOnlyStartEndsTheServiceTunnelAnEarlierRunLeft) {
  // The service's running tunnel is given a real configuration from a scenario file, while the new
  // start is proxy only.
  std::ifstream file(std::string(VARNEL_SOURCE_DIR) + "/tests/sim/scenarios/home_wifi_config.json");
  std::stringstream text;
  text << file.rdbuf();
  const nlohmann::json tunnel_config = nlohmann::json::parse(text.str());
  const std::string proxy_config =
      R"({"inbounds": [{"tag": "socks-in", "protocol": "socks", "listen": "127.0.0.1", "port": 10808}],)"
      R"( "outbounds": [{"protocol": "vless"}]})";
  const std::string state = Hex(EncodeCall("getVpnTunnelState", flutter::EncodableValue()));
  // Input lines: setting, listen, wait, state query, start, wait, state query, so replies 4, 5 and
  // 7 are the first query, the start and the second query.
  const std::string input =
      ExampleSetting({{"service", "running"}, {"elevated", false}, {"time_scale", 20},
                      {"service_tunnel", tunnel_config}}).dump() + "\n" +
      SendLine("strellan/status", EncodeCall("listen", flutter::EncodableValue())) +
      "{\"wait_ms\": 2500}\n" +
      SendLine("strellan", EncodeCall("getVpnTunnelState", flutter::EncodableValue())) +
      SendLine("strellan", EncodeCall("startVless", Map({{"remark", flutter::EncodableValue("Home")},
                                                         {"config", flutter::EncodableValue(proxy_config)},
                                                         {"proxy_only", flutter::EncodableValue(true)}}))) +
      "{\"wait_ms\": 3000}\n" +
      SendLine("strellan", EncodeCall("getVpnTunnelState", flutter::EncodableValue()));
  const Session session = RunSession(input);
  // The listener adopts the running tunnel: its ticks follow it before any start.
  ASSERT_GE(session.events.size(), 2u);
  EXPECT_EQ(session.events[0], R"(ok: ["0", "0", "0", "0", "0", "CONNECTED"])");
  EXPECT_NE(session.events[1].find("\"CONNECTED\""), std::string::npos) << session.events[1];
  EXPECT_EQ(session.replies.at(4), "ok: {\"adapterPresent\": true, \"running\": true, \"tunnelReady\": true}");
  EXPECT_EQ(session.replies.at(5), "ok: false");
  // The proxy session replaced it: the service's tunnel is gone, and the new session's
  // figures never count against the old one's.
  EXPECT_EQ(session.replies.at(7), "ok: {\"adapterPresent\": false, \"running\": true, \"tunnelReady\": true}");
  EXPECT_FALSE(session.service_session);
  // Looking for a quote followed by a minus sign catches any event figure that came out negative.
  for (const std::string& event : session.events) EXPECT_EQ(event.find("\"-"), std::string::npos) << event;
}

}  // namespace
}  // namespace varnel::test
