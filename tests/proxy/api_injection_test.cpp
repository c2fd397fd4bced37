/*
 * Tests the text-level edits a proxy configuration gets before the engine runs, comparing exact
 * bytes so that whitespace, order and untouched members are all checked. MoveBusyPorts moves
 * listening ports that are busy to free ones. AddStatsAndPolicy and AddApiMember insert missing
 * members. InjectXrayApi applies all three to a file and reports the API address it added.
 * DetectApiAddressInText, ParseApiAddress and IsCheckedApiHost read that address back and check
 * it. Port availability comes from SimLocalPorts or the table-driven ScriptedPorts, and expected
 * texts are built from kStats, kPolicy and Api.
 */
#include "engine/proxy/api_injection.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "tests/sim/sim_machine.h"

namespace varnel {
namespace {

namespace fs = std::filesystem;
using sim::SimLocalPorts;

// The exact members AddStatsAndPolicy inserts: each starts with a newline and ends with a comma,
// so it can go straight after the opening brace.
const std::string kStats = "\n  \"stats\": {},";
const std::string kPolicy =
    "\n  \"policy\": {\n    \"system\": {\n      \"statsInboundUplink\": true,\n"
    "      \"statsInboundDownlink\": true,\n      \"statsOutboundUplink\": true,\n"
    "      \"statsOutboundDownlink\": true\n    }\n  },";

// Statistics only: any local program reaches the API, and the handler service would let
// it rewire the user's proxy.
std::string Api(int port) {
  // Builds the api member text with no trailing comma; the expected texts add one only where
  // another member follows.
  return "\n  \"api\": {\n    \"tag\": \"api\",\n    \"listen\": \"127.0.0.1:" + std::to_string(port) +
         "\",\n    \"services\": [\"StatsService\"]\n  }";
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  // The search restarts one byte after each match, so overlapping occurrences are counted too.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Answers from a table and records the order of the questions.
class ScriptedPorts : public os::LocalPorts {
 public:
  // Ports reported as in use; any port not listed is free.
  std::vector<std::uint16_t> busy;
  std::vector<std::uint16_t> free_ports;  // handed out in order, then 0
  std::vector<std::string> calls;

  bool IsLocalPortFree(std::uint16_t port) override {
    calls.push_back("free? " + std::to_string(port));
    for (std::uint16_t b : busy) {
      if (b == port) return false;
    }
    return true;
  }
  std::uint16_t GetFreeLocalPort() override {
    // Once free_ports is used up, 0 is returned, which callers treat as no free port found.
    const std::uint16_t port = next_ < free_ports.size() ? free_ports[next_++] : 0;
    calls.push_back("pick " + std::to_string(port));
    return port;
  }

 private:
  size_t next_ = 0;
};

TEST(MoveBusyPorts, Cases) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::uint16_t> busy;
    std::uint16_t next_free;
    // An empty expected text means the text must stay as it was and MoveBusyPorts must return
    // false.
    std::string expected;  // empty: unchanged
  } cases[] = {
      {"busy inbound port", R"({"inbounds": [{"port": 1080}]})", {1080}, 50000,
       R"({"inbounds": [{"port": 50000}]})"},
      {"free inbound port", R"({"inbounds": [{"port": 1080}]})", {}, 50000, ""},
      // A local program on 443 says nothing about the remote server's 443.
      {"inbound ports moved, outbound server ports kept",
       R"({"outbounds": [{"settings": {"servers": [{"address": "a.example", "port": 443}]}, "port": 80}],)"
       R"( "inbounds": [{"port": 80}, {"port" :443}]})",
       {80, 443}, 2,
       R"({"outbounds": [{"settings": {"servers": [{"address": "a.example", "port": 443}]}, "port": 80}],)"
       R"( "inbounds": [{"port": 2}, {"port" :2}]})"},
      {"an inbound's nested port is a destination, not a listener",
       R"({"inbounds": [{"protocol": "dokodemo-door", "port": 5353, "settings": {"port": 53}}]})", {5353, 53}, 9,
       R"({"inbounds": [{"protocol": "dokodemo-door", "port": 9, "settings": {"port": 53}}]})"},
      {"white space kept", "{\"inbounds\": [{\"port\"\n\t: \r\n 1080}]}", {1080}, 7,
       "{\"inbounds\": [{\"port\"\n\t: \r\n 7}]}"},
      {"port written as a string of digits", R"({"inbounds": [{"port": "1080"}]})", {1080}, 7,
       R"({"inbounds": [{"port": "7"}]})"},
      {"key letter case as Xray reads it", R"({"inbounds": [{"Port": 1080}]})", {1080}, 7,
       R"({"inbounds": [{"Port": 7}]})"},
      {"commented-out inbound left alone", "{\"inbounds\": [\n// {\"port\": 1080},\n{\"port\": 1081}]}",
       {1080, 1081}, 7, "{\"inbounds\": [\n// {\"port\": 1080},\n{\"port\": 7}]}"},
      {"loopback address", R"({"api": {"listen": "127.0.0.1:10085"}})", {10085}, 50000,
       R"({"api": {"listen": "127.0.0.1:50000"}})"},
      {"loopback with blanks", "127.0.0.1 :  8080,", {8080}, 9, "127.0.0.1 :  9,"},
      {"no free port found", R"({"inbounds": [{"port": 1080}]})", {1080}, 0, ""},
      {"zero is not a port", R"({"inbounds": [{"port": 0}]})", {0}, 50000, ""},
      {"above 65535 is not looked up", R"({"inbounds": [{"port": 65536, "port": 66000}]})", {0, 464}, 50000, ""},
      {"beyond 32 bits is skipped, later ports still moved",
       R"({"inbounds": [{"port": 99999999999999, "port": 2147483648, "port": 1080}]})", {1080}, 50000,
       R"({"inbounds": [{"port": 99999999999999, "port": 2147483648, "port": 50000}]})"},
      {"no digits", R"({"inbounds": [{"port": "x", "port": -1, "port": "10-20"}]})", {1080}, 50000, ""},
      {"leading zeros", R"({"inbounds": [{"port": 01080}]})", {1080}, 50000, R"({"inbounds": [{"port": 50000}]})"},
      {"other addresses untouched", R"({"listen": "0.0.0.0:1080", "address": "127.0.0.2:1080"})", {1080}, 5,
       ""},
      {"ports outside the root inbounds", R"({"port": 1080, "x": {"inbounds": [{"port": 1080}]}, "inbounds": []})",
       {1080}, 5, ""},
      {"other keys", R"({"inbounds": [{"export": 1080, "sport": 1080}]})", {1080}, 5, ""},
  };
  // A fresh SimLocalPorts per case, so busy lists and next free ports do not leak between cases.
  for (const auto& c : cases) {
    SimLocalPorts ports;
    ports.SetBusy(c.busy);
    ports.SetNextFree(c.next_free);
    std::string text = c.text;
    const bool changed = MoveBusyPorts(&text, ports);
    EXPECT_EQ(changed, !c.expected.empty()) << c.name;
    EXPECT_EQ(text, c.expected.empty() ? c.text : c.expected) << c.name;
  }
}

// 40001 replaces 1080 and is itself busy, but it is not checked again. The next member's own 40001
// is checked and moved to 40002.
TEST(MoveBusyPorts, ContinuesAfterTheNewDigitsAndRunsPortMembersFirst) {
  ScriptedPorts ports;
  // The replacement is itself busy: it must not be examined again.
  ports.busy = {1080, 40001, 10085};
  ports.free_ports = {40001, 40002};
  std::string text = R"({"api": "127.0.0.1:10085", "inbounds": [{"port": 1080, "port":40001}]})";
  EXPECT_TRUE(MoveBusyPorts(&text, ports));
  EXPECT_EQ(text, R"({"api": "127.0.0.1:10085", "inbounds": [{"port": 40001, "port":40002}]})");
  // Both port members are handled before the loopback address, even though the address comes first
  // in the text. Its replacement pick returns 0, so it is left unchanged.
  const std::vector<std::string> expected_calls = {"free? 1080", "pick 40001", "free? 40001", "pick 40002",
                                                   "free? 10085", "pick 0"};
  EXPECT_EQ(ports.calls, expected_calls);
}

TEST(MoveBusyPorts, MegabyteOfBusyInbounds) {
  std::string text = "{\"inbounds\": [{\"port\": 1}";
  while (text.size() < (1u << 20)) text += ", {\"port\": 1}";
  text += "]}";
  const size_t inbounds = Count(text, "\"port\": 1}");
  SimLocalPorts ports;
  ports.SetBusy({1});
  ports.SetNextFree(65000);
  EXPECT_TRUE(MoveBusyPorts(&text, ports));
  EXPECT_EQ(Count(text, "\"port\": 65000}"), inbounds);
  // 16 = 14 bytes of {"inbounds": [ plus 2 of ]}; each moved member is 15 bytes, and the inbounds
  // − 1 separators take 2 bytes each.
  EXPECT_EQ(text.size(), 16 + inbounds * std::string("{\"port\": 65000}").size() + (inbounds - 1) * 2);
}

// Members go in right after the first brace, with policy ahead of stats when both are missing. A
// member counts as present when its quoted name appears anywhere, and text without a brace is left
// unchanged.
TEST(AddStatsAndPolicy, Cases) {
  const struct {
    const char* name;
    std::string text;
    std::string expected;
    bool changed;
  } cases[] = {
      {"both missing: policy ends up first", "{\"log\": {}}", "{" + kPolicy + kStats + "\"log\": {}}", true},
      {"stats present", "{\"stats\": {}}", "{" + kPolicy + "\"stats\": {}}", true},
      {"policy present", "{\"policy\": {}}", "{" + kStats + "\"policy\": {}}", true},
      {"both present", "{\"policy\": {}, \"stats\": {}}", "{\"policy\": {}, \"stats\": {}}", false},
      {"names found anywhere", "{\"a\": [\"stats\", \"policy\"]}", "{\"a\": [\"stats\", \"policy\"]}", false},
      {"first brace, blanks kept", "  \n{\"a\": {}}", "  \n{" + kPolicy + kStats + "\"a\": {}}", true},
      {"unquoted names do not count", "{stats: policy}", "{" + kPolicy + kStats + "stats: policy}", true},
      {"no brace", "[1, 2]", "[1, 2]", false},
      {"empty", "", "", false},
  };
  for (const auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(AddStatsAndPolicy(&text), c.changed) << c.name;
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

// AddApiMember returns the port it wrote, or nullopt when it added nothing. The member goes after
// a log member whose value is a closed object, otherwise right after the first brace.
TEST(AddApiMember, Cases) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::uint16_t> busy;
    std::uint16_t next_free;
    std::string expected;
    std::optional<std::uint16_t> port;
  } cases[] = {
      {"after the log member", "{\"log\": {\"loglevel\": \"warning\"}, \"inbounds\": []}", {}, 5,
       "{\"log\": {\"loglevel\": \"warning\"}," + Api(10085) + ", \"inbounds\": []}", 10085},
      {"blank lines after log skipped", "{\"log\" : {}\n\r\n\t , \"x\": 1}", {}, 5,
       "{\"log\" : {}\n\r\n\t ," + Api(10085) + ", \"x\": 1}", 10085},
      {"log as the last member", "{\"a\": 1, \"log\": {}\n}", {}, 5,
       "{\"a\": 1, \"log\": {}\n," + Api(10085) + "}", 10085},
      {"nested objects and braces in strings", "{\"log\": {\"a\": \"}{\\\"}\", \"b\": {\"c\": {}}}, \"z\": 0}", {},
       5, "{\"log\": {\"a\": \"}{\\\"}\", \"b\": {\"c\": {}}}," + Api(10085) + ", \"z\": 0}", 10085},
      {"no log member", "{\"inbounds\": []}", {}, 5, "{" + Api(10085) + ",\"inbounds\": []}", 10085},
      {"log that is not an object", "{\"log\": \"x\", \"b\": {}}", {}, 5,
       "{" + Api(10085) + ",\"log\": \"x\", \"b\": {}}", 10085},
      {"log never closes", "{\"log\": {\"level\": {\"x\": 1}", {}, 5,
       "{" + Api(10085) + ",\"log\": {\"level\": {\"x\": 1}", 10085},
      // An empty object gets no trailing comma: Xray refuses one.
      {"default port busy", "{}", {10085}, 50000, "{" + Api(50000) + "}", 50000},
      {"default port busy, no free port", "{ }", {10085}, 0, "{" + Api(10085) + " }", 10085},
      {"api member present", "{\"api\":{}}", {}, 5, "{\"api\":{}}", std::nullopt},
      {"api anywhere", "{\"x\": [\"api\" :\n 1]}", {}, 5, "{\"x\": [\"api\" :\n 1]}", std::nullopt},
      {"API in capitals is not an api member", "{\"API\": 1}", {}, 5, "{" + Api(10085) + ",\"API\": 1}", 10085},
      {"no brace", "[\"log\"]", {}, 5, "[\"log\"]", std::nullopt},
      {"empty", "", {}, 5, "", std::nullopt},
  };
  for (const auto& c : cases) {
    SimLocalPorts ports;
    ports.SetBusy(c.busy);
    ports.SetNextFree(c.next_free);
    std::string text = c.text;
    EXPECT_EQ(AddApiMember(&text, ports), c.port) << c.name;
    EXPECT_EQ(text, c.expected) << c.name;
  }
}

class InjectXrayApiTest : public ::testing::Test {
 protected:
  // The random number and the test name give each test its own directory.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("varnel-proxy-" + std::to_string(std::random_device{}()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    file_ = dir_ / "config.json";
  }
  void TearDown() override {
    std::error_code ec;
    // Restores owner rights so remove_all can delete the read-only file ReadOnlyFile leaves
    // behind; errors are ignored through ec.
    fs::permissions(file_, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }

  void Write(const std::string& bytes) {
    std::ofstream out(file_, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  std::string Read() {
    std::ifstream in(file_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Writes `input`, injects, and returns whether InjectXrayApi succeeded.
  bool Inject(const std::string& input) {
    Write(input);
    return InjectXrayApi(file_, ports_, &address_);
  }

  fs::path dir_;
  fs::path file_;
  SimLocalPorts ports_;
  // Starts as "unchanged", so a test can see whether InjectXrayApi wrote an address.
  std::string address_ = "unchanged";
};

TEST_F(InjectXrayApiTest, EditsTheFileAndReportsTheApiAddress) {
  ports_.SetBusy({1080});
  ports_.SetNextFree(50000);
  ASSERT_TRUE(Inject("{\r\n  \"log\": {\"loglevel\": \"warning\"},\r\n  \"inbounds\": [{\"port\": 1080}]\r\n}\r\n"));
  // The file is rewritten with \n line ends. Policy and stats follow the first brace, api follows
  // the log member, and the busy inbound port becomes 50000.
  EXPECT_EQ(Read(), "{" + kPolicy + kStats + "\n  \"log\": {\"loglevel\": \"warning\"}," + Api(10085) +
                        ",\n  \"inbounds\": [{\"port\": 50000}]\n}\n");
  EXPECT_EQ(address_, "127.0.0.1:10085");
}

TEST_F(InjectXrayApiTest, BusyApiPortMovesTheApi) {
  ports_.SetBusy({10085});
  ports_.SetNextFree(41234);
  // stats and policy already exist, so only the api member is added, on 41234 because 10085 is
  // busy.
  ASSERT_TRUE(Inject("{\"stats\": {}, \"policy\": {}}"));
  EXPECT_EQ(Read(), "{" + Api(41234) + ",\"stats\": {}, \"policy\": {}}");
  EXPECT_EQ(address_, "127.0.0.1:41234");
  EXPECT_EQ(DetectApiAddress(file_), "127.0.0.1:41234");
}

TEST_F(InjectXrayApiTest, CompleteConfigIsLeftByteForByte) {
  const std::string input = "{\r\n\"stats\": {},\r\n\"policy\": {},\r\n\"api\": {\"listen\": \"127.0.0.1:9\"}\r\n}";
  ASSERT_TRUE(Inject(input));
  EXPECT_EQ(Read(), input);
  // Nothing needed changing, so even the \r\n line ends survive. No api member was added, so no
  // address is reported.
  EXPECT_EQ(address_, "unchanged");
}

TEST_F(InjectXrayApiTest, CompleteConfigWithBusyPortIsRewrittenWithoutApiAddress) {
  ports_.SetBusy({9});
  ports_.SetNextFree(99);
  ASSERT_TRUE(Inject("{\r\n\"stats\": {},\r\n\"policy\": {},\r\n\"api\": {\"listen\": \"127.0.0.1:9\"}\r\n}"));
  // A port change rewrites the file, turning \r\n into \n. The api member already existed, so the
  // address is still not reported.
  EXPECT_EQ(Read(), "{\n\"stats\": {},\n\"policy\": {},\n\"api\": {\"listen\": \"127.0.0.1:99\"}\n}");
  EXPECT_EQ(address_, "unchanged");
}

TEST_F(InjectXrayApiTest, TextWithoutBraceIsLeftAlone) {
  ASSERT_TRUE(Inject("not\r\na configuration"));
  EXPECT_EQ(Read(), "not\r\na configuration");
  EXPECT_EQ(address_, "unchanged");
}

TEST_F(InjectXrayApiTest, MissingFileOrFolderFails) {
  EXPECT_FALSE(InjectXrayApi(dir_ / "absent.json", ports_, &address_));
  // Both a missing file and a directory path fail, and neither creates the file.
  EXPECT_FALSE(InjectXrayApi(dir_, ports_, &address_));
  EXPECT_EQ(address_, "unchanged");
  EXPECT_FALSE(fs::exists(dir_ / "absent.json"));
}

TEST_F(InjectXrayApiTest, ApiAddressIsOptional) {
  Write("{}");
  EXPECT_TRUE(InjectXrayApi(file_, ports_, nullptr));
  EXPECT_EQ(Count(Read(), "\"api\": {"), 1u);
}

TEST_F(InjectXrayApiTest, ReadOnlyFile) {
  const std::string needs_stats = "{\"log\": {}}";
  Write(needs_stats);
  fs::permissions(file_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // If the file can still be opened for writing, for example by an elevated user, the test cannot
  // observe a write failure and is skipped.
  if (std::ofstream(file_, std::ios::app)) GTEST_SKIP() << "permissions do not apply to this user";
  EXPECT_FALSE(InjectXrayApi(file_, ports_, &address_));
  // The failed write leaves the file's bytes and the address untouched.
  EXPECT_EQ(Read(), needs_stats);
  EXPECT_EQ(address_, "unchanged");
}

TEST_F(InjectXrayApiTest, ValidJsonStaysValid) {
  using Json = nlohmann::ordered_json;  // member order matters here
  const Json log = {{"loglevel", "warning"}, {"access", "C:\\logs\\{x}.txt"}};
  const Json inbounds = Json::array(
      {{{"tag", "in_proxy"}, {"protocol", "socks"}, {"listen", "127.0.0.1"}, {"port", 1080}}});
  const Json outbounds = Json::array(
      {{{"protocol", "vless"}, {"settings", {{"vnext", {{{"address", "a.example"}, {"port", 443}}}}}}}});
  const std::vector<Json> configs = {
      {{"log", log}, {"inbounds", inbounds}, {"outbounds", outbounds}},
      {{"inbounds", inbounds}, {"log", log}, {"outbounds", outbounds}},
      {{"inbounds", inbounds}, {"outbounds", outbounds}, {"log", log}},
      {{"inbounds", inbounds}, {"outbounds", outbounds}},
      {{"log", Json::object()}, {"routing", {{"rules", Json::array()}}}},
      {{"stats", Json::object()}, {"inbounds", inbounds}},
      {{"policy", {{"levels", Json::object()}}}, {"log", log}},
  };
  ports_.SetBusy({1080, 443, 10085});
  // Every busy port, the inbound's 1080 and the api's default 10085, moves to 45000; the
  // outbound's 443 is not a local listener and stays.
  ports_.SetNextFree(45000);
  for (const Json& config : configs) {
    // -1 is the compact one-line dump; 2 and 4 are indented layouts.
    for (int indent : {-1, 2, 4}) {
      const std::string input = config.dump(indent);
      address_ = "unchanged";
      ASSERT_TRUE(Inject(input)) << input;
      const std::string output = Read();
      const Json parsed = Json::parse(output, nullptr, false);
      ASSERT_FALSE(parsed.is_discarded()) << input << "\n=>\n" << output;
      EXPECT_EQ(address_, "127.0.0.1:45000");
      EXPECT_EQ(parsed["api"]["listen"], "127.0.0.1:45000");
      EXPECT_TRUE(parsed.contains("stats"));
      EXPECT_TRUE(parsed.contains("policy"));
      for (const auto& [key, value] : config.items()) {
        if (key == "inbounds") {
          EXPECT_EQ(parsed[key][0]["port"], 45000);
        } else if (key == "outbounds") {
          EXPECT_EQ(parsed[key], value);  // the server's 443 is remote
        } else if (key == "log" && value.contains("access")) {
          // Apart from the ports, the only change to log is that "access" is set to "none".
          Json pinned = value;
          pinned["access"] = "none";  // no file of the configuration's is written
          EXPECT_EQ(parsed[key], pinned);
        } else {
          EXPECT_EQ(parsed[key], value) << key;
        }
      }
    }
  }
}

TEST_F(InjectXrayApiTest, AdversarialInputsFinish) {
  ports_.SetBusy({1, 1080});
  ports_.SetNextFree(2);
  const struct {
    const char* name;
    std::string input;
    std::string expected;
  } cases[] = {
      {"huge port numbers",
       R"({"inbounds": [{"port": 4294967296, "port": 99999999999999999999999999, "port": 1080}]})",
       "{" + Api(10085) + "," + kPolicy + kStats +
           R"("inbounds": [{"port": 4294967296, "port": 99999999999999999999999999, "port": 2}]})"},
      {"port without digits", R"({"port": , "port": "x", "port"})",
       "{" + Api(10085) + "," + kPolicy + kStats + R"("port": , "port": "x", "port"})"},
      {"unterminated log", R"({"log": {"level": "x\"}")",
       "{" + Api(10085) + "," + kPolicy + kStats + R"("log": {"level": "x\"}")"},
      {"lone brace", "{", "{" + Api(10085) + "," + kPolicy + kStats},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(Inject(c.input)) << c.name;
    EXPECT_EQ(Read(), c.expected) << c.name;
  }

  // About 1 MB of busy port members: every one must move to 2, and exactly one api member must be
  // added.
  std::string repeated = "{\"log\": {}, \"inbounds\": [{\"port\": 1}";
  while (repeated.size() < (1u << 20)) repeated += ",{\"port\": 1}";
  repeated += "]}";
  const size_t members = Count(repeated, "\"port\": 1}");
  ASSERT_TRUE(Inject(repeated));
  const std::string output = Read();
  EXPECT_EQ(Count(output, "\"port\": 2}"), members);
  EXPECT_EQ(Count(output, "\"port\": 1}"), 0u);
  EXPECT_EQ(Count(output, "\"api\": {"), 1u);
  EXPECT_EQ(address_, "127.0.0.1:10085");
}

// listen is used first, then address, then port with host 127.0.0.1. The api body ends at its
// first closing brace, and the api key matches case-insensitively while listen is matched
// case-sensitively.
TEST(DetectApiAddressInText, Cases) {
  const struct {
    const char* name;
    std::string text;
    std::optional<std::string> address;
  } cases[] = {
      {"listen", R"({"api": {"tag": "api", "listen": "127.0.0.1:10085"}})", "127.0.0.1:10085"},
      {"key in capitals", R"({"API" :{"listen":"10.0.0.2:7"}})", "10.0.0.2:7"},
      {"listen wins over address and port", R"({"api": {"port": 1, "address": "h", "listen": "x"}})", "x"},
      {"port only", R"({"api": {"port": 1234}})", "127.0.0.1:1234"},
      {"address and port", R"({"api": {"address": "10.0.0.1", "port": 99}})", "10.0.0.1:99"},
      {"address with a colon", R"({"api": {"address": "10.0.0.1:7", "port": 99}})", "10.0.0.1:7"},
      {"address only", R"({"api": {"address": "localhost"}})", "localhost"},
      {"port digits kept as written", R"({"api": {"port": 0099999999999}})", "127.0.0.1:0099999999999"},
      {"empty listen falls back", R"({"api": {"listen": "", "port": 5}})", "127.0.0.1:5"},
      {"tag and services only", R"({"api": {"tag": "api", "services": ["StatsService"]}})", std::nullopt},
      {"body ends at the first closing brace", R"({"api": {"x": {}, "listen": "a:1"}})", std::nullopt},
      {"listen key case-sensitive", R"({"api": {"Listen": "a:1"}})", std::nullopt},
      {"api is not an object", R"({"api": "a:1", "listen": "b:2"})", std::nullopt},
      {"no api", R"({"inbounds": [{"listen": "127.0.0.1", "port": 1080}]})", std::nullopt},
      {"never closes", R"({"api": {"listen": "a:1")", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectApiAddressInText(c.text), c.address) << c.name;
}

TEST_F(InjectXrayApiTest, DetectApiAddressReadsTheFile) {
  // A missing file gives nullopt rather than an error.
  EXPECT_EQ(DetectApiAddress(dir_ / "absent.json"), std::nullopt);
  Write("{\r\n  \"api\": {\r\n    \"port\": 8\r\n  }\r\n}");
  EXPECT_EQ(DetectApiAddress(file_), "127.0.0.1:8");
}

// The host is the text before the first colon. The port is read from the digits after it, allowing
// leading blanks and a sign and stopping at the first non-digit. The port falls back to 10085 when
// absent, non-numeric or beyond 2147483647.
TEST(ParseApiAddress, Cases) {
  const struct {
    const char* address;
    const char* host;
    std::int32_t port;
  } cases[] = {
      {"127.0.0.1:10085", "127.0.0.1", 10085},
      {"127.0.0.1:8", "127.0.0.1", 8},
      {"localhost", "localhost", 10085},
      {"", "", 10085},
      {"host:", "host", 10085},
      {":1", "", 1},
      {"h: 42abc", "h", 42},
      {"h:+8", "h", 8},
      {"h:-1", "h", -1},
      {"h:2147483647", "h", 2147483647},
      {"h:2147483648", "h", 10085},
      {"h:99999999999999999999", "h", 10085},
      {"h:x", "h", 10085},
      {"a:b:c", "a", 10085},
      {"a:1:2", "a", 1},
  };
  for (const auto& c : cases) {
    const ApiEndpoint endpoint = ParseApiAddress(c.address);
    EXPECT_EQ(endpoint.host, c.host) << c.address;
    EXPECT_EQ(endpoint.port, c.port) << c.address;
  }
}

// The host goes on Xray's command line: a configuration's "listen" text must not add
// arguments to it.
TEST(IsCheckedApiHost, OnlyNamesAndDottedAddresses) {
  const struct {
    const char* host;
    bool checked;
  } cases[] = {
      {"127.0.0.1", true},
      {"localhost", true},
      {"api-1.example", true},
      {"", false},
      {"127.0.0.1 -pattern x", false},
      {"127.0.0.1\" -server 6.6.6.6", false},
      {"[::1]", false},
      {"host\tx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsCheckedApiHost(c.host), c.checked) << c.host;
  // 253 characters is the longest host accepted: one more is refused.
  EXPECT_TRUE(IsCheckedApiHost(std::string(253, 'a')));
  EXPECT_FALSE(IsCheckedApiHost(std::string(254, 'a')));
}

}  // namespace
}  // namespace varnel
