/*
 * Checks a scenario's JSON shape before it runs and stops at the first problem, writing a message
 * into *error and returning false. The order is: top-level keys, config, numeric keys, user
 * folders, LAN routes, probes, reuse_pid and reboot dependencies, numeric ranges, the machine
 * (through CheckScenarioMachine), then faults. The error is written only when a check fails. The
 * later range checks and get calls rely on the type checks that come before them.
 */
#include <algorithm>
#include <regex>

#include "tests/sim/scenario.h"
#include "tests/sim/scenario_machine.h"
#include "tests/sim/sim_traffic.h"

using nlohmann::json;

namespace varnel::sim {

bool ValidateScenario(const json& scenario, std::string* error) {
  // Writes the message and returns false, so each check can end with a single return. `error` must
  // be usable whenever a check fails.
  auto fail = [&](const std::string& text) {
    *error = text;
    return false;
  };
  if (!scenario.is_object()) return fail("the scenario must be a JSON object");
  for (const auto& [key, value] : scenario.items()) {
    static const char* kKeys[] = {"machine",    "config", "config_file", "faults", "stop_at_ms", "stop_after_connect_ms",
                                  "crash_at_ms", "crash_after_connect_ms", "crash_at_change", "run_ms",
                                  "time_scale", "reuse_pid", "reboot", "reboot_indexes", "user_folders",
                                  "lan_routes", "probes"};
    // An unknown top-level key is rejected at once, so a misspelt key is reported instead of being
    // quietly ignored.
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return fail(key + " is not known");
    (void)value;
  }
  // Fails both when both keys are present and when neither is.
  if (scenario.contains("config") == scenario.contains("config_file")) {
    return fail("give exactly one of config and config_file");
  }
  if (scenario.contains("config") && !scenario["config"].is_string()) return fail("config must be a string");
  if (scenario.contains("config_file") && !scenario["config_file"].is_string()) {
    return fail("config_file must be a string");
  }
  for (const char* key : {"stop_at_ms", "stop_after_connect_ms", "crash_at_ms", "crash_after_connect_ms", "crash_at_change", "run_ms",
                          "time_scale"}) {
    // IsUnsigned accepts only whole non-negative numbers, so 1.5 or -3 fail here. The later
    // get<std::uint64_t> on time_scale and run_ms depends on this check.
    if (scenario.contains(key) && !IsUnsigned(scenario[key])) return fail(std::string(key) + " must be a number");
  }
  if (scenario.contains("user_folders")) {
    if (!scenario["user_folders"].is_array()) return fail("user_folders must be a list of folders");
    for (const json& folder : scenario["user_folders"]) {
      const std::string text = folder.is_string() ? folder.get<std::string>() : std::string();
      // A non-string entry becomes empty and fails. An entry must start with a placeholder and a
      // backslash, and ".." anywhere rejects it, so "{temp}\a\..\b" fails.
      const bool rooted = text.rfind("{temp}\\", 0) == 0 || text.rfind("{program_data}\\", 0) == 0;
      if (!rooted || text.find("..") != std::string::npos) {
        return fail("user_folders entries start with {temp}\\ or {program_data}\\");
      }
    }
  }
  if (scenario.contains("lan_routes")) {
    static const std::regex kRoute(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}/\d{1,2})");
    if (!scenario["lan_routes"].is_array()) return fail("lan_routes must be a list of \"a.b.c.d/len\" routes");
    for (const json& route : scenario["lan_routes"]) {
      if (!route.is_string() || !std::regex_match(route.get<std::string>(), kRoute)) {
        return fail("lan_routes must be a list of \"a.b.c.d/len\" routes");
      }
    }
  }
  if (scenario.contains("probes")) {
    if (!scenario["probes"].is_array()) return fail("probes must be a list");
    for (size_t i = 0; i < scenario["probes"].size(); ++i) {
      const json& p = scenario["probes"][i];
      // The index goes into every message, as in "probes[2].port must be ...".
      const std::string where = "probes[" + std::to_string(i) + "]";
      if (!p.is_object()) return fail(where + " must be an object");
      for (const auto& [key, value] : p.items()) {
        static const char* kProbeKeys[] = {"at_ms", "after_connected_ms", "app", "proto", "dst", "port", "inbound"};
        if (std::find(std::begin(kProbeKeys), std::end(kProbeKeys), key) == std::end(kProbeKeys)) {
          return fail(where + "." + key + " is not known");
        }
        (void)value;
      }
      // Exactly one timing key is allowed: both present or both absent fails.
      if (p.contains("at_ms") == p.contains("after_connected_ms")) {
        return fail(where + " needs exactly one of at_ms and after_connected_ms");
      }
      for (const char* key : {"at_ms", "after_connected_ms"}) {
        if (p.contains(key) && !IsUnsigned(p[key])) return fail(where + "." + key + " must be a number");
      }
      if (!p.contains("app") || !p["app"].is_string() || p["app"].get<std::string>().empty()) {
        return fail(where + ".app must be a program's path");
      }
      // Comparing the JSON value with a string also rejects a proto that is not a string.
      if (!p.contains("proto") || (p["proto"] != "udp" && p["proto"] != "tcp")) {
        return fail(where + ".proto must be \"udp\" or \"tcp\"");
      }
      if (!p.contains("dst") || !p["dst"].is_string() || !IsProbeAddress(p["dst"].get<std::string>())) {
        return fail(where + ".dst must be an IPv4 or IPv6 address");
      }
      // IsUnsigned runs first, so the get cannot meet a negative or fractional value. 70000 is
      // rejected by the upper bound.
      if (!p.contains("port") || !IsUnsigned(p["port"]) || p["port"].get<std::uint64_t>() > 65535) {
        return fail(where + ".port must be a number from 0 to 65535");
      }
      if (p.contains("inbound") && !p["inbound"].is_boolean()) return fail(where + ".inbound must be true or false");
    }
  }
  if (scenario.contains("reuse_pid")) {
    if (!scenario["reuse_pid"].is_boolean()) return fail("reuse_pid must be true or false");
    // reuse_pid is accepted only alongside one of the three crash triggers.
    if (!scenario.contains("crash_at_ms") && !scenario.contains("crash_after_connect_ms") &&
        !scenario.contains("crash_at_change")) {
      return fail("reuse_pid needs crash_at_ms, crash_after_connect_ms or crash_at_change");
    }
  }
  if (scenario.contains("reboot")) {
    if (!scenario["reboot"].is_boolean()) return fail("reboot must be true or false");
    // Unlike reuse_pid, crash_at_change does not count here, but a fault whose result is "crash"
    // does. Faults are not checked yet, so entries that are not objects are skipped rather than
    // rejected.
    bool crash = scenario.contains("crash_at_ms") || scenario.contains("crash_after_connect_ms");
    if (scenario.contains("faults") && scenario["faults"].is_array()) {
      for (const json& f : scenario["faults"]) crash = crash || (f.is_object() && f.value("result", "") == "crash");
    }
    if (!crash) return fail("reboot needs crash_at_ms, crash_after_connect_ms or a command fault that crashes");
  }
  if (scenario.contains("reboot_indexes")) {
    // reboot is already known to be boolean if present, so an absent or false reboot fails here.
    if (!scenario.value("reboot", false)) return fail("reboot_indexes needs reboot");
    if (!scenario["reboot_indexes"].is_object()) return fail("reboot_indexes must map adapter names to numbers");
    std::vector<std::uint64_t> seen;
    for (const auto& [name, index] : scenario["reboot_indexes"].items()) {
      // Indexes must run from 1 to 0xFFFFFFFF. Because seen spans all names, {"A": 5, "B": 5}
      // fails on whichever name comes second.
      if (!IsUnsigned(index) || index.get<std::uint64_t>() == 0 || index.get<std::uint64_t>() > 0xFFFFFFFFu) {
        return fail("reboot_indexes." + name + " must be an interface index");
      }
      if (std::find(seen.begin(), seen.end(), index.get<std::uint64_t>()) != seen.end()) {
        return fail("reboot_indexes gives " + name + " an index already given");
      }
      seen.push_back(index.get<std::uint64_t>());
    }
  }
  // time_scale passed IsUnsigned earlier, so the get is safe, and the range check leaves only 1 to
  // 1000.
  if (scenario.contains("time_scale") && (scenario["time_scale"].get<std::uint64_t>() == 0 ||
                                          scenario["time_scale"].get<std::uint64_t>() > 1000)) {
    return fail("time_scale must be from 1 to 1000");
  }
  if (scenario.contains("run_ms") && scenario["run_ms"].get<std::uint64_t>() > 600000) {
    return fail("run_ms must be at most 600000");
  }
  // An absent machine is checked as an empty object.
  const std::string machine_error = CheckScenarioMachine(scenario.value("machine", json::object()));
  if (!machine_error.empty()) return fail(machine_error);
  // An absent faults key counts as no faults. The kind of each fault is picked by the first key
  // found, in the order command, child, rename_adapter, adapter_down, and then the flag-only
  // forms.
  const json faults = scenario.value("faults", json::array());
  if (!faults.is_array()) return fail("faults must be an array");
  for (size_t i = 0; i < faults.size(); ++i) {
    const json& f = faults[i];
    const std::string where = "faults[" + std::to_string(i) + "]";
    if (!f.is_object()) return fail(where + " must be an object");
    if (f.contains("command")) {
      if (!f["command"].is_string() || f["command"].get<std::string>().empty()) {
        return fail(where + ".command must be a non-empty text");
      }
      // nth is optional, but when given it must be a whole number of 1 or more.
      if (f.contains("nth") && (!IsUnsigned(f["nth"]) || f["nth"].get<std::uint64_t>() == 0)) {
        return fail(where + ".nth must be 1 or more");
      }
      static const char* kResults[] = {"fail", "timeout", "stop", "crash", "xray_exits", "tun2socks_exits"};
      // A missing result is read as "fail", which is on the list.
      const std::string result = f.value("result", "fail");
      if (std::find(std::begin(kResults), std::end(kResults), result) == std::end(kResults)) {
        return fail(where + ".result must be fail, timeout, stop, crash, xray_exits or tun2socks_exits");
      }
    } else if (f.contains("child")) {
      // A child that is not a string becomes empty and fails the name check.
      const std::string child = f["child"].is_string() ? f["child"].get<std::string>() : "";
      if (child != "xray" && child != "tun2socks" && child != "validation") {
        return fail(where + ".child must be xray, tun2socks or validation");
      }
      for (const char* key : {"exits_at_ms", "exits_after_connect_ms"}) {
        if (f.contains(key) && !IsUnsigned(f[key])) return fail(where + "." + key + " must be a number");
      }
      if (f.contains("launch") && f["launch"] != "fail") return fail(where + ".launch can only be \"fail\"");
      // result is allowed only on the validation child, and there only as refuse or hang.
      if (f.contains("result") && (child != "validation" || (f["result"] != "refuse" && f["result"] != "hang"))) {
        return fail(where + ".result can only be \"refuse\" or \"hang\", for the validation");
      }
    } else if (f.contains("rename_adapter")) {
      if (!f["rename_adapter"].is_string() || !f.contains("to") || !f["to"].is_string() ||
          f["to"].get<std::string>().empty()) {
        return fail(where + " must name the adapter (rename_adapter) and its new name (to)");
      }
      // Exactly one start time is required: both present or both absent fails.
      if (f.contains("at_ms") == f.contains("after_connect_ms")) {
        return fail(where + " needs exactly one of at_ms and after_connect_ms");
      }
      for (const char* key : {"at_ms", "after_connect_ms"}) {
        if (f.contains(key) && !IsUnsigned(f[key])) return fail(where + "." + key + " must be a number");
      }
    } else if (f.contains("adapter_down")) {
      if (!f["adapter_down"].is_string() || f["adapter_down"].get<std::string>().empty()) {
        return fail(where + ".adapter_down must name the adapter");
      }
      if (f.contains("at_ms") == f.contains("after_connect_ms")) {
        return fail(where + " needs exactly one of at_ms and after_connect_ms");
      }
      // A start time is required but a recovery time is optional; giving both recovery forms
      // fails.
      if (f.contains("up_at_ms") && f.contains("up_after_connect_ms")) {
        return fail(where + " takes at most one of up_at_ms and up_after_connect_ms");
      }
      for (const char* key : {"at_ms", "after_connect_ms", "up_at_ms", "up_after_connect_ms"}) {
        if (f.contains(key) && !IsUnsigned(f[key])) return fail(where + "." + key + " must be a number");
      }
    } else if (!(f.value("adapter", "") == "never" || f.value("default_route", "") == "loses" ||
                 f.value("route_table", "") == "unreadable" || f.value("best_route", "") == "fails")) {
      return fail(where + " is not a known fault");
    }
  }
  return true;
}

}  // namespace varnel::sim
