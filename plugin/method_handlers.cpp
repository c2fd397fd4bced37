// The method channel "strellan": argument checks, the short answers given on the
// platform thread, and the hand-over of the long ones to workers.
#include <flutter/encodable_value.h>

#include <optional>
#include <vector>

#include "plugin/core/blocked_apps_meta.h"
#include "plugin/core/elevation.h"
#include "plugin/core/vpn_ipc_client.h"
#include "plugin/strellan_plugin.h"

namespace varnel::plugin {
namespace {

using flutter::EncodableMap;
using flutter::EncodableValue;

// The error code used by every argument check below.
constexpr char kInvalidArguments[] = "INVALID_ARGUMENTS";
constexpr char kElevationDenied[] =
    "Administrator permission is required for VPN. Approve the Windows UAC prompt to continue.";
constexpr char kNoWorker[] = "Could not start a worker thread.";

// Returns null both when arguments are absent and when they are not a map, so callers need a
// single check.
const EncodableMap* ArgumentMap(const EncodableValue* arguments) {
  return arguments != nullptr ? std::get_if<EncodableMap>(arguments) : nullptr;
}

// Looks keys up as string values, so a key of any other type never matches.
const EncodableValue* Lookup(const EncodableMap& map, const char* key) {
  auto it = map.find(EncodableValue(key));
  return it != map.end() ? &it->second : nullptr;
}

}  // namespace

// On any failure (null output, missing key, or a value that is not a string) it returns false and
// leaves output untouched.
bool TryGetStringArg(const EncodableMap& arguments, const char* key, std::string* output) {
  if (output == nullptr) return false;
  const EncodableValue* value = Lookup(arguments, key);
  const auto* text = value != nullptr ? std::get_if<std::string>(value) : nullptr;
  if (text == nullptr) return false;
  *output = *text;
  return true;
}

void StrellanPlugin::HandleMethodCall(const flutter::MethodCall<EncodableValue>& call,
                                      std::unique_ptr<flutter::MethodResult<EncodableValue>> result) {
  const std::string& method = call.method_name();
  const EncodableValue* arguments = call.arguments();
  if (method == "requestPermission") {
    // True if the VPN service is installed or this process is already elevated.
    result->Success(EncodableValue(ipc::VpnIpcClient::IsServiceInstalled() || IsProcessElevated()));
  } else if (method == "initializeVless") {
    if (ArgumentMap(arguments) == nullptr) {
      result->Error(kInvalidArguments, "Invalid arguments for initializeVless");
      return;
    }
    LogMessage("initializeVless called");
    // Checks only that the arguments form a map, then answers false.
    result->Success(EncodableValue(false));
  } else if (method == "startVless") {
    StartVless(arguments, std::move(result), false);
  } else if (method == "restartVless") {
    StartVless(arguments, std::move(result), true);
  } else if (method == "stopVless") {
    LogMessage("stopVless called");
    SharedReply reply(std::move(result));
    // Bumped on the calling thread before any worker exists; StartVless bumps it in the same way,
    // passing false.
    state_->BumpGeneration(true);
    // The reply is captured by copy, so the worker and the fallback call below answer through the
    // same shared object.
    if (!state_->Spawn([reply](PluginState& state) { state.StopWorker(reply); })) {
      // No thread to spare: a disconnect still has to happen.
      state_->StopWorker(reply);
    }
  } else if (method == "getPhysicalUplinkFingerprint") {
    result->Success(EncodableValue(state_->platform().PhysicalUplinkFingerprint()));
  } else if (method == "getVpnTunnelState") {
    const TunnelState state = state_->GetVpnTunnelState();
    result->Success(EncodableValue(EncodableMap{{EncodableValue("running"), EncodableValue(state.running)},
                                                {EncodableValue("tunnelReady"), EncodableValue(state.tunnel_ready)},
                                                {EncodableValue("adapterPresent"),
                                                 EncodableValue(state.adapter_present)}}));
  } else if (method == "getServerDelay") {
    const EncodableMap* map = ArgumentMap(arguments);
    // Presence is checked before type, so a missing key and a value of the wrong type get
    // different messages.
    if (map == nullptr || Lookup(*map, "config") == nullptr || Lookup(*map, "url") == nullptr) {
      result->Error(kInvalidArguments, "Invalid arguments for getServerDelay");
      return;
    }
    std::string config;
    std::string url;
    if (!TryGetStringArg(*map, "config", &config) || !TryGetStringArg(*map, "url", &url)) {
      result->Error(kInvalidArguments, "config/url must be strings for getServerDelay");
      return;
    }
    SharedReply reply(std::move(result));
    if (!state_->Spawn([config, url, reply](PluginState& state) { state.ServerDelayWorker(config, url, reply); })) {
      // With no worker thread the delay is answered as a success of -1, not as an error.
      reply->Success(EncodableValue(static_cast<std::int32_t>(-1)));
    }
  } else if (method == "getConnectedServerDelay") {
    const EncodableMap* map = ArgumentMap(arguments);
    if (map == nullptr || Lookup(*map, "url") == nullptr) {
      result->Error(kInvalidArguments, "Invalid arguments for getConnectedServerDelay");
      return;
    }
    std::string url;
    if (!TryGetStringArg(*map, "url", &url)) {
      result->Error(kInvalidArguments, "url must be a string for getConnectedServerDelay");
      return;
    }
    SharedReply reply(std::move(result));
    if (!state_->Spawn([url, reply](PluginState& state) { state.ConnectedDelayWorker(url, reply); })) {
      // Same fallback as getServerDelay: -1 reported as a success.
      reply->Success(EncodableValue(static_cast<std::int32_t>(-1)));
    }
  } else if (method == "getCoreVersion") {
    // Two runs of xray.exe: on a worker, never on the platform thread.
    SharedReply reply(std::move(result));
    auto answer = [reply](PluginState& state) {
      const std::string version = state.Manager().GetCoreVersion();
      state.LogMessage("getCoreVersion: " + version);
      state.RunOnUIThread([reply, version] { reply->Success(EncodableValue(version)); });
    };
    // If no thread starts, the lambda runs right here on the calling thread.
    if (!state_->Spawn(answer)) answer(*state_);
  } else if (method == "isProcessElevated") {
    result->Success(EncodableValue(IsProcessElevated()));
  } else if (method == "requestElevationRestart") {
    // An already elevated process counts as success without asking for a restart.
    if (IsProcessElevated() || RequestElevationRestart()) {
      result->Success(EncodableValue(true));
    } else {
      result->Error("ELEVATION_DENIED", kElevationDenied);
    }
  } else {
    // Any other method name is answered as not implemented.
    result->NotImplemented();
  }
}

// Shared by startVless and restartVless. Both require remark and config to be present, but only a
// start requires remark to be a string. For example, a restart with remark set to 5 passes, while
// a start with it fails.
void StrellanPlugin::StartVless(const EncodableValue* arguments, std::unique_ptr<Reply> result, bool restart) {
  const char* const name = restart ? "restartVless" : "startVless";
  const EncodableMap* map = ArgumentMap(arguments);
  if (map == nullptr) {
    result->Error(kInvalidArguments, std::string("Invalid arguments for ") + name);
    return;
  }
  if (Lookup(*map, "remark") == nullptr || Lookup(*map, "config") == nullptr) {
    result->Error(kInvalidArguments, "Missing remark or config");
    return;
  }
  std::string remark;  // checked only; it does not travel on
  std::string config;
  if (!restart && (!TryGetStringArg(*map, "remark", &remark) || !TryGetStringArg(*map, "config", &config))) {
    result->Error(kInvalidArguments, "remark/config must be strings for startVless");
    return;
  }
  if (restart && !TryGetStringArg(*map, "config", &config)) {
    result->Error(kInvalidArguments, "config must be a string for restartVless");
    return;
  }
  // blocked_apps is optional: a missing key or a value that is not a list leaves the pointer null.
  // Entries that are not strings become empty optionals, so positions are kept.
  std::vector<std::optional<std::string>> blocked;
  const std::vector<std::optional<std::string>>* blocked_apps = nullptr;
  if (const EncodableValue* value = Lookup(*map, "blocked_apps")) {
    if (const auto* list = std::get_if<flutter::EncodableList>(value)) {
      for (const EncodableValue& element : *list) {
        const auto* text = std::get_if<std::string>(&element);
        blocked.push_back(text != nullptr ? std::optional<std::string>(*text) : std::nullopt);
      }
      blocked_apps = &blocked;
    }
  }
  // The blocked-app list travels inside the config string rather than as a separate worker
  // argument.
  config = EmbedBlockedAppsMeta(config, blocked_apps);
  const EncodableValue* flag = Lookup(*map, "proxy_only");
  // proxy_only is treated as false when it is missing or not a bool.
  const auto* proxy_only = flag != nullptr ? std::get_if<bool>(flag) : nullptr;
  SharedReply reply(std::move(result));
  // The generation is taken before spawning and handed to the worker along with the config.
  const std::uint64_t generation = state_->BumpGeneration(false);
  const bool spawned = state_->Spawn([config, proxy = proxy_only != nullptr && *proxy_only, reply, restart,
                                      generation](PluginState& state) {
    if (restart) {
      state.RestartWorker(config, proxy, reply, generation);
    } else {
      state.StartWorker(config, proxy, reply, generation);
    }
  });
  // If no thread starts, the reply is answered here with START_FAILED, after the generation has
  // already been bumped.
  if (!spawned) reply->Error("START_FAILED", kNoWorker);
}

}  // namespace varnel::plugin
