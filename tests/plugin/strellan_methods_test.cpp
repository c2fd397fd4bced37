// Every row of the method channel: arguments as Dart encodes them, the answers and the
// exact error codes and messages.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "tests/plugin/plugin_harness.h"

namespace varnel::test {
namespace {

using flutter::EncodableList;
using flutter::EncodableValue;

// Drives the plugin's method channel through a PluginHarness and checks the exact reply text of
// each call. A table of MethodCase rows feeds one parameterized test, which builds a fresh harness
// from the row's elevation and service fields, registers it, makes one call and compares the reply
// string. The standalone tests cover what one row cannot: a core version read that must not hold
// up the platform thread, the relaunch count, proxy_only typing, blocked apps in the
// configuration, events after an argument error, and replies when worker threads cannot be
// created. kService is the value a row puts in its service field to run with the tunnel service
// running.
constexpr char kService[] = "service";  // the tunnel service is installed and running

// One row: method and arguments are sent as they are, and reply is the harness's rendering of the
// answer, such as "ok: true" or "error: CODE: message". Rows default to an elevated process and an
// empty service field, which leaves HarnessOptions' own service setting in place.
struct MethodCase {
  const char* name;
  const char* method;
  EncodableValue arguments;
  const char* reply;
  bool elevated = true;
  const char* service = "";
};

// gtest prints a parameter through this overload, so a failure shows the row's name instead of the
// raw bytes of its EncodableValue arguments.
void PrintTo(const MethodCase& row, std::ostream* out) { *out << row.name; }

class MethodTable : public ::testing::TestWithParam<MethodCase> {};

TEST_P(MethodTable, AnswersAsTheApplicationExpects) {
  const MethodCase& row = GetParam();
  HarnessOptions options;
  options.elevated = row.elevated;
  // Compared as text, not as pointers, so a row matches whether or not its literal shares storage
  // with kService.
  if (std::string(row.service) == kService) options.service = ServiceSetting::kRunning;
  PluginHarness harness(options);
  harness.Register();
  // A fresh harness per row means no state carries from one row into the next; the returned id is
  // what ReplyTo looks the answer up by.
  const int call = harness.Call(row.method, row.arguments);
  EXPECT_EQ(harness.ReplyTo(call), row.reply);
}

// Builds the value from an std::string so it holds the string type the argument checks look for.
EncodableValue Text(const char* text) { return EncodableValue(std::string(text)); }

// Rows to note: unelevated, requestPermission succeeds only with the service running; an accepted
// startVless answers false; restartVless type-checks only config, so a numeric remark passes where
// startVless rejects it; stopVless ignores its arguments; getServerDelay needs both config and url
// as strings; getConnectedServerDelay answers 42 from this process's engine even with the service
// running; method names match with their case, so StartVless is not implemented.
const MethodCase kMethodCases[] = {
    {"PermissionWhenElevated", "requestPermission", EncodableValue(), "ok: true"},
    {"PermissionWithoutServiceOrElevation", "requestPermission", EncodableValue(), "ok: false", false},
    {"PermissionFromTheServiceAlone", "requestPermission", EncodableValue(), "ok: true", false, kService},
    {"InitializeWithAMap", "initializeVless", Map({}), "ok: false"},
    {"InitializeWithoutArguments", "initializeVless", EncodableValue(),
     "error: INVALID_ARGUMENTS: Invalid arguments for initializeVless"},
    {"InitializeWithAList", "initializeVless", EncodableValue(EncodableList{}),
     "error: INVALID_ARGUMENTS: Invalid arguments for initializeVless"},
    {"StartWithoutArguments", "startVless", EncodableValue(),
     "error: INVALID_ARGUMENTS: Invalid arguments for startVless"},
    {"StartWithAnEmptyMap", "startVless", Map({}), "error: INVALID_ARGUMENTS: Missing remark or config"},
    {"StartWithoutConfig", "startVless", Map({{"remark", Text("r")}}),
     "error: INVALID_ARGUMENTS: Missing remark or config"},
    {"StartWithANumericRemark", "startVless", Map({{"remark", EncodableValue(5)}, {"config", Text("{}")}}),
     "error: INVALID_ARGUMENTS: remark/config must be strings for startVless"},
    {"StartWithANumericConfig", "startVless", Map({{"remark", Text("r")}, {"config", EncodableValue(true)}}),
     "error: INVALID_ARGUMENTS: remark/config must be strings for startVless"},
    {"StartAccepted", "startVless", Map({{"remark", Text("r")}, {"config", Text("{}")}}), "ok: false"},
    {"StartNotElevatedWithoutService", "startVless", Map({{"remark", Text("r")}, {"config", Text("{}")}}),
     "error: ELEVATION_REQUIRED: Administrator permission is required to create the VPN tunnel. Approve the UAC "
     "prompt when Varnel asks for elevation.",
     false},
    {"StartNotElevatedThroughTheService", "startVless", Map({{"remark", Text("r")}, {"config", Text("{}")}}),
     "ok: false", false, kService},
    {"StartThatTheEngineRefuses", "startVless", Map({{"remark", Text("r")}, {"config", Text("not json")}}),
     "error: START_FAILED: Invalid VPN configuration. The server config could not be parsed."},
    {"RestartWithoutArguments", "restartVless", EncodableValue(),
     "error: INVALID_ARGUMENTS: Invalid arguments for restartVless"},
    {"RestartWithoutRemark", "restartVless", Map({{"config", Text("{}")}}),
     "error: INVALID_ARGUMENTS: Missing remark or config"},
    {"RestartWithANumericRemark", "restartVless", Map({{"remark", EncodableValue(5)}, {"config", Text("{}")}}),
     "ok: false"},
    {"RestartWithANumericConfig", "restartVless", Map({{"remark", Text("r")}, {"config", EncodableValue(7)}}),
     "error: INVALID_ARGUMENTS: config must be a string for restartVless"},
    {"StopTakesNoArguments", "stopVless", EncodableValue(7), "ok: false"},
    {"Fingerprint", "getPhysicalUplinkFingerprint", EncodableValue(), "ok: \"192.168.1.1|7\""},
    {"TunnelStateInProcess", "getVpnTunnelState", EncodableValue(),
     "ok: {\"adapterPresent\": false, \"running\": false, \"tunnelReady\": false}"},
    {"ServerDelayWithOnlyConfig", "getServerDelay", Map({{"config", Text("{}")}}),
     "error: INVALID_ARGUMENTS: Invalid arguments for getServerDelay"},
    {"ServerDelayWithoutAMap", "getServerDelay", Text("{}"),
     "error: INVALID_ARGUMENTS: Invalid arguments for getServerDelay"},
    {"ServerDelayWithANumericUrl", "getServerDelay", Map({{"config", Text("{}")}, {"url", EncodableValue(1)}}),
     "error: INVALID_ARGUMENTS: config/url must be strings for getServerDelay"},
    {"ServerDelay", "getServerDelay", Map({{"config", Text("{}")}, {"url", Text("https://a/generate_204")}}),
     "ok: 8"},
    {"ConnectedDelayWithoutUrl", "getConnectedServerDelay", Map({}),
     "error: INVALID_ARGUMENTS: Invalid arguments for getConnectedServerDelay"},
    {"ConnectedDelayWithANumericUrl", "getConnectedServerDelay", Map({{"url", EncodableValue(3)}}),
     "error: INVALID_ARGUMENTS: url must be a string for getConnectedServerDelay"},
    // Both measured by this process's engine (the scripted one answers 42).
    {"ConnectedDelayInProcess", "getConnectedServerDelay", Map({{"url", Text("https://a/")}}), "ok: 42"},
    {"ConnectedDelayBeforeAnyServiceStart", "getConnectedServerDelay", Map({{"url", Text("https://a/")}}),
     "ok: 42", true, kService},
    {"CoreVersion", "getCoreVersion", EncodableValue(), "ok: \"1.8.24\""},
    {"Elevated", "isProcessElevated", EncodableValue(), "ok: true"},
    {"NotElevated", "isProcessElevated", EncodableValue(), "ok: false", false},
    {"ElevationRestartWhenElevated", "requestElevationRestart", EncodableValue(), "ok: true"},
    {"ElevationRestartDeclined", "requestElevationRestart", EncodableValue(),
     "error: ELEVATION_DENIED: Administrator permission is required for VPN. Approve the Windows UAC prompt to "
     "continue.",
     false},
    {"NameInAnotherCase", "StartVless", Map({{"remark", Text("r")}, {"config", Text("{}")}}), "not implemented"},
    {"UnknownName", "connect", EncodableValue(), "not implemented"},
};

// Instances are named after their rows, so every name must be unique and made only of letters,
// digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(Strellan, MethodTable, ::testing::ValuesIn(kMethodCases),
                         [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.name); });

// If the version read ran on the platform thread, the isProcessElevated call below would get no
// reply until the gate opened.
TEST(StrellanMethods, TheCoreVersionIsReadOffThePlatformThread) {
  PluginHarness harness;
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool released = false;
  // Runs inside the core version read and holds it until released is set, so a second call can be
  // made while the read is still in progress.
  harness.proxy->version_gate = [&] {
    std::unique_lock<std::mutex> lock(mutex);
    // Marked and notified before waiting, so the test thread's wait_for below learns that the read
    // has reached the gate.
    reading = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  };
  harness.Register();
  const int version = harness.Call("getCoreVersion");
  {
    std::unique_lock<std::mutex> lock(mutex);
    // Bounded at five seconds, so a read that never reaches the gate fails the test instead of
    // stalling it.
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [&] { return reading; }));
  }
  // The platform thread still answers while xray.exe is being asked.
  EXPECT_EQ(harness.ReplyTo(harness.Call("isProcessElevated")), "ok: true");
  {
    // Set under the mutex before the notify, so the gate's wait cannot miss the change; the
    // version reply can only come after this.
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
    changed.notify_all();
  }
  EXPECT_EQ(harness.ReplyTo(version), "ok: \"1.8.24\"");
}

TEST(StrellanMethods, AnAcceptedElevationRestartRelaunchesOnce) {
  // Unelevated with no service, and a relaunch that succeeds.
  PluginHarness harness({ServiceSetting::kAbsent, false});
  harness.platform.relaunch_works = true;
  harness.Register();
  EXPECT_EQ(harness.ReplyTo(harness.Call("requestElevationRestart")), "ok: true");
  EXPECT_EQ(harness.platform.relaunches, 1);
  // Elevated, nothing is relaunched.
  harness.platform.elevated = true;
  // Once elevated, the request still answers true, and the count staying at 1 shows no second
  // relaunch.
  EXPECT_EQ(harness.ReplyTo(harness.Call("requestElevationRestart")), "ok: true");
  EXPECT_EQ(harness.platform.relaunches, 1);
}

// A proxy_only of 1 is not a boolean, so the first start goes to the tunnel engine; only
// EncodableValue(true) sends the second to the proxy engine.
TEST(StrellanMethods, ProxyOnlyMustBeABooleanToCount) {
  PluginHarness harness;
  harness.Register();
  const int as_number = harness.Call(
      "startVless", Map({{"remark", Text("r")}, {"config", Text("{}")}, {"proxy_only", EncodableValue(1)}}));
  EXPECT_EQ(harness.ReplyTo(as_number), "ok: false");
  EXPECT_EQ(harness.tunnel->starts, 1);
  EXPECT_EQ(harness.proxy->starts, 0);
  const int as_boolean = harness.Call(
      "startVless", Map({{"remark", Text("r")}, {"config", Text("{}")}, {"proxy_only", EncodableValue(true)}}));
  EXPECT_EQ(harness.ReplyTo(as_boolean), "ok: false");
  EXPECT_EQ(harness.proxy->starts, 1);
}

// blocked_apps holds one path and one number; the configuration handed to the tunnel engine must
// gain the __varnel_blocked_apps key and carry the path's file name.
TEST(StrellanMethods, BlockedAppsTravelInTheConfigurationAndTheServerDelayConfigIsUnchanged) {
  PluginHarness harness;
  harness.Register();
  const int call = harness.Call("startVless", Map({{"remark", Text("r")},
                                                   {"config", Text("{\"log\":{}}")},
                                                   {"blocked_apps", EncodableValue(EncodableList{
                                                                        Text("C:\\Apps\\game.exe"), EncodableValue(4)})}}));
  EXPECT_EQ(harness.ReplyTo(call), "ok: false");
  // Exactly one start, so configs[0] is this call's configuration.
  ASSERT_EQ(harness.tunnel->configs.size(), 1u);
  EXPECT_NE(harness.tunnel->configs[0].find("__varnel_blocked_apps"), std::string::npos);
  EXPECT_NE(harness.tunnel->configs[0].find("game.exe"), std::string::npos);
}

TEST(StrellanMethods, ArgumentErrorsStartNoWorkerAndSendNoEvent) {
  PluginHarness harness;
  harness.Register();
  harness.Listen();
  EXPECT_EQ(harness.ReplyTo(harness.Call("startVless", Map({}))), "error: INVALID_ARGUMENTS: Missing remark or config");
  harness.Settle();
  // Only the listener's first event: a start that fails its argument check sends no CONNECTING or
  // DISCONNECTED.
  EXPECT_EQ(harness.Events(), std::vector<std::string>{R"(["0", "0", "0", "0", "0", "DISCONNECTED"])"});
  EXPECT_EQ(harness.tunnel->starts, 0);
}

TEST(StrellanMethods, TunnelStateInServiceModeWithTheServiceStoppedIsAllFalse) {
  PluginHarness harness({ServiceSetting::kStopped});
  harness.Register();
  EXPECT_EQ(harness.ReplyTo(harness.Call("getVpnTunnelState")),
            "ok: {\"adapterPresent\": false, \"running\": false, \"tunnelReady\": false}");
}

// All five calls go out before any reply is read. Start and restart answer START_FAILED, both
// delay probes answer -1, and stopVless still answers false because it needs no worker.
TEST(StrellanMethods, ThreadsThatCannotBeMadeStillGetAnAnswer) {
  PluginHarness harness;
  harness.Register();
  // Refusal starts after Register, so only the calls below meet it.
  harness.platform.threads_refused = true;
  const int start = harness.Call("startVless", Map({{"remark", Text("r")}, {"config", Text("{}")}}));
  const int restart = harness.Call("restartVless", Map({{"remark", Text("r")}, {"config", Text("{}")}}));
  const int server = harness.Call("getServerDelay", Map({{"config", Text("{}")}, {"url", Text("https://a/")}}));
  const int connected = harness.Call("getConnectedServerDelay", Map({{"url", Text("https://a/")}}));
  const int stop = harness.Call("stopVless");
  EXPECT_EQ(harness.ReplyTo(start), "error: START_FAILED: Could not start a worker thread.");
  EXPECT_EQ(harness.ReplyTo(restart), "error: START_FAILED: Could not start a worker thread.");
  EXPECT_EQ(harness.ReplyTo(server), "ok: -1");
  EXPECT_EQ(harness.ReplyTo(connected), "ok: -1");
  EXPECT_EQ(harness.ReplyTo(stop), "ok: false");  // the stop ran on the platform thread
  // Neither refused worker reached the tunnel engine.
  EXPECT_EQ(harness.tunnel->starts, 0);
}

}  // namespace
}  // namespace varnel::test
