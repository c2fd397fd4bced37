/*
 * Turns a scenario's "machine" JSON into a simulated machine and reads that machine back out.
 * CheckScenarioMachine checks the JSON's shape and returns the first fault as text, or an empty
 * string when there is none. BuildScenarioMachine then fills a SimMachine's network, names,
 * firewall, devices, profiles, registry and processes, and relies on that check having passed,
 * since it indexes keys and dereferences parsed addresses without testing them. ScenarioStateLines
 * flattens the machine into sorted text lines so two moments can be compared, and
 * ScenarioMachineJson gives a structured snapshot; both list leftover files through
 * ProgramDataFiles.
 */
#include "tests/sim/scenario_machine.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/ipv6_text.h"
#include "tests/sim/scenario.h"

using nlohmann::json;

namespace fs = std::filesystem;

namespace varnel::sim {
namespace {

// Parent id given to processes whose parent is "none", and to the explorer parent added for
// "other".
constexpr std::uint32_t kMissingParentId = 99999;  // no such process
// Image of the living parent added for "other" processes, so that ParentKind later reports them as
// "other" rather than "none".
constexpr char kOtherParentImage[] = "C:\\Windows\\explorer.exe";  // a living process, not the engine

bool ParsePrefix(const std::string& text, os::Ipv4Unicast* out) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return false;
  const std::optional<os::Ipv4> address = ParseIpv4(text.substr(0, slash));
  const std::string length = text.substr(slash + 1);
  if (!address || length.empty() || length.size() > 2 ||
      !std::all_of(length.begin(), length.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // std::stoi cannot throw here, because the text was already limited to one or two decimal
  // digits.
  const int value = std::stoi(length);
  if (value > 32) return false;
  *out = os::Ipv4Unicast{*address, static_cast<std::uint8_t>(value)};
  return true;
}

// Only asks whether the text parses; the parsed address is discarded.
bool IsIpv6(const std::string& text) { return ParseIpv6(text).has_value(); }

// Only asks whether the text parses as "IPv6/len"; the address and length are thrown away.
bool IsPrefix6(const std::string& text) {
  Ipv6Address address;
  int length = 0;
  return ParseIpv6Prefix(text, &address, &length);
}

// Builds the path used in error messages: Where("routes", 1, "if") gives "machine.routes[1].if".
// An empty key leaves a trailing dot.
std::string Where(const std::string& list, size_t index, const std::string& key) {
  return "machine." + list + "[" + std::to_string(index) + "]." + key;
}



// "HKLM\\SOFTWARE\\...\\Name" into the key under HKLM and the value name.
bool SplitRegistryPath(const std::string& path, std::string* key, std::string* name) {
  static const std::string kRoot = "HKLM\\";
  // The path must begin with "HKLM\"; the last backslash divides key from value name, so
  // "HKLM\SOFTWARE\X\Name" gives key "SOFTWARE\X" and name "Name".
  if (path.compare(0, kRoot.size(), kRoot) != 0) return false;
  const size_t last = path.rfind('\\');
  // Fails when the only backslash is the root's own (as in "HKLM\Name", with no key) or when the
  // path ends in a backslash (no value name).
  if (last == std::string::npos || last < kRoot.size() || last + 1 >= path.size()) return false;
  *key = path.substr(kRoot.size(), last - kRoot.size());
  *name = path.substr(last + 1);
  // The key can still be empty for "HKLM\\Name", where the last backslash directly follows the
  // root's.
  return !key->empty();
}

// Fills `out` from {"type", "data"}; any type name outside the six handled here, or data of the
// wrong JSON kind, returns false.
bool ParseRegistryValue(const json& value, os::RegistryValue* out) {
  if (!value.is_object() || !value.contains("type") || !value["type"].is_string() || !value.contains("data")) {
    return false;
  }
  const std::string type = value["type"].get<std::string>();
  const json& data = value["data"];
  // The range check runs before the 32-bit get, so larger numbers are rejected instead of
  // narrowed.
  if (type == "REG_DWORD" && IsUnsigned(data) && data.get<std::uint64_t>() <= UINT32_MAX) {
    *out = os::DwordValue(data.get<std::uint32_t>());
    return true;
  }
  if ((type == "REG_SZ" || type == "REG_EXPAND_SZ") && data.is_string()) {
    *out = os::StringValue(data.get<std::string>());
    // StringValue sets the REG_SZ type; only the type is then switched for REG_EXPAND_SZ, and the
    // data stays the same.
    if (type == "REG_EXPAND_SZ") out->type = os::kRegExpandSz;
    return true;
  }
  if (type == "REG_QWORD" && IsUnsigned(data)) {
    out->type = os::kRegQword;
    out->data.clear();
    const std::uint64_t v = data.get<std::uint64_t>();
    // Stores the 64-bit number least significant byte first: 0x0102 becomes 02 01 00 00 00 00 00
    // 00.
    for (int i = 0; i < 8; ++i) out->data.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return true;
  }
  if (type == "REG_MULTI_SZ" && data.is_array()) {
    out->type = os::kRegMultiSz;
    out->data.clear();
    // Concatenates each item's data as StringValue encodes it, then appends two zero bytes to end
    // the list.
    for (const json& item : data) {
      // One non-string item fails the whole value and leaves `out` partly filled.
      if (!item.is_string()) return false;
      const os::RegistryValue one = os::StringValue(item.get<std::string>());
      out->data.insert(out->data.end(), one.data.begin(), one.data.end());
    }
    out->data.push_back(0);
    out->data.push_back(0);
    return true;
  }
  if (type == "REG_BINARY" && data.is_array()) {
    out->type = os::kRegBinary;
    out->data.clear();
    for (const json& byte : data) {
      // Each element must be a number from 0 to 255, or the whole value fails.
      if (!IsUnsigned(byte) || byte.get<std::uint64_t>() > 255) return false;
      out->data.push_back(byte.get<std::uint8_t>());
    }
    return true;
  }
  return false;
}

// Reads a value back for the JSON snapshot: DWORD and string values get their type names back, and
// every other value gives its numeric type and raw byte array.
json RegistryValueJson(const os::RegistryValue& value) {
  if (const std::optional<std::uint32_t> dword = os::DwordOf(value)) return {{"type", "REG_DWORD"}, {"data", *dword}};
  if (const std::optional<std::string> text = os::StringOf(value)) {
    // Any value that StringOf reads but whose type is not kRegSz is labelled REG_EXPAND_SZ.
    return {{"type", value.type == os::kRegSz ? "REG_SZ" : "REG_EXPAND_SZ"}, {"data", *text}};
  }
  return {{"type", value.type}, {"data", value.data}};
}

// Maps a parent id back to the words the scenario uses. The engine's own id gives "engine", a
// living process gives "other", and a dead or unknown id gives "none".
std::string ParentKind(SimMachine& machine, std::uint32_t parent) {
  if (parent == machine.processes.self_id) return "engine";
  const std::optional<SimProcessState> p = machine.processes.FindProcess(parent);
  return p && p->alive ? "other" : "none";
}

}  // namespace

// Checks in a fixed order: unknown top-level keys, then adapters, routes, names, firewall,
// processes, registry, devices, profiles and ipv6_default. Only the first fault is reported.
std::string CheckScenarioMachine(const json& machine) {
  if (!machine.is_object()) return "machine must be an object";
  for (const auto& [key, value] : machine.items()) {
    static const char* kKeys[] = {"adapters", "routes",   "names",   "firewall", "processes",
                                  "ipv6_default", "registry", "devices", "profiles"};
    // A single unrecognised top-level key rejects the machine, even if its value is well formed.
    if (std::find(std::begin(kKeys), std::end(kKeys), key) == std::end(kKeys)) return "machine." + key + " is not known";
    (void)value;
  }
  // Missing sections default to empty, so every section is optional.
  const json adapters = machine.value("adapters", json::array());
  if (!adapters.is_array()) return "machine.adapters must be an array";
  for (size_t i = 0; i < adapters.size(); ++i) {
    const json& a = adapters[i];
    if (!a.is_object()) return Where("adapters", i, "") + " must be an object";
    if (!a.contains("name") || !a["name"].is_string()) return Where("adapters", i, "name") + " must be a string";
    // The index must be nonzero and fit 32 bits, because BuildScenarioMachine reads it as a
    // uint32.
    if (!a.contains("index") || !IsUnsigned(a["index"]) || a["index"].get<std::uint64_t>() == 0 ||
        a["index"].get<std::uint64_t>() > UINT32_MAX) {
      return Where("adapters", i, "index") + " must be a number from 1 to 4294967295";
    }
    for (const char* key : {"luid", "type", "metric"}) {
      if (a.contains(key) && !IsUnsigned(a[key])) return Where("adapters", i, key) + " must be a number";
    }
    if (a.contains("guid") && !a["guid"].is_string()) return Where("adapters", i, "guid") + " must be a string";
    for (const char* key : {"up", "dhcp", "dns_static", "dns6_static"}) {
      if (a.contains(key) && !a[key].is_boolean()) return Where("adapters", i, key) + " must be true or false";
    }
    for (const json& server : a.value("dns", json::array())) {
      if (!server.is_string() || !ParseIpv4(server.get<std::string>())) {
        return Where("adapters", i, "dns") + " must hold dotted IPv4 addresses";
      }
    }
    for (const char* key : {"dns6", "dhcp_dns6"}) {
      for (const json& server : a.value(key, json::array())) {
        // IPv6 DNS entries are only checked for containing a colon, while gateway6 below must
        // parse fully.
        if (!server.is_string() || server.get<std::string>().find(':') == std::string::npos) {
          return Where("adapters", i, key) + " must hold IPv6 addresses";
        }
      }
    }
    for (const json& server : a.value("dhcp_dns", json::array())) {
      if (!server.is_string() || !ParseIpv4(server.get<std::string>())) {
        return Where("adapters", i, "dhcp_dns") + " must hold dotted IPv4 addresses";
      }
    }
    for (const json& address : a.value("addresses", json::array())) {
      os::Ipv4Unicast parsed;
      if (!address.is_string() || !ParsePrefix(address.get<std::string>(), &parsed)) {
        return Where("adapters", i, "addresses") + " must hold \"a.b.c.d/len\" texts";
      }
    }
    for (const json& address : a.value("ipv6", json::array())) {
      if (!address.is_string() || !IsPrefix6(address.get<std::string>())) {
        return Where("adapters", i, "ipv6") + " must hold \"IPv6/len\" texts";
      }
    }
    if (a.contains("gateway6") && (!a["gateway6"].is_string() || !IsIpv6(a["gateway6"].get<std::string>()))) {
      return Where("adapters", i, "gateway6") + " must be an IPv6 address";
    }
  }
  const json routes = machine.value("routes", json::array());
  if (!routes.is_array()) return "machine.routes must be an array";
  for (size_t i = 0; i < routes.size(); ++i) {
    const json& r = routes[i];
    // A route whose dest contains a colon is treated as IPv6. It needs a prefix dest, an IPv6
    // nexthop and an "if", and takes no mask or persistent flag.
    if (r.is_object() && r.contains("dest") && r["dest"].is_string() && r["dest"].get<std::string>().find(':') != std::string::npos) {
      if (!IsPrefix6(r["dest"].get<std::string>())) return Where("routes", i, "dest") + " must be \"IPv6/len\"";
      if (!r.contains("nexthop") || !r["nexthop"].is_string() || !IsIpv6(r["nexthop"].get<std::string>())) {
        return Where("routes", i, "nexthop") + " must be an IPv6 address";
      }
      if (!r.contains("if") || !IsUnsigned(r["if"])) return Where("routes", i, "if") + " must be a number";
      if (r.contains("metric") && !IsUnsigned(r["metric"])) return Where("routes", i, "metric") + " must be a number";
      continue;
    }
    // IPv4 routes need dotted dest, mask and nexthop; a route that is not an object is reported as
    // a bad "dest".
    for (const char* key : {"dest", "mask", "nexthop"}) {
      if (!r.is_object() || !r.contains(key) || !r[key].is_string() || !ParseIpv4(r[key].get<std::string>())) {
        return Where("routes", i, key) + " must be a dotted IPv4 address";
      }
    }
    if (!r.contains("if") || !IsUnsigned(r["if"])) return Where("routes", i, "if") + " must be a number";
    if (r.contains("metric") && !IsUnsigned(r["metric"])) return Where("routes", i, "metric") + " must be a number";
    if (r.contains("persistent") && !r["persistent"].is_boolean()) {
      return Where("routes", i, "persistent") + " must be true or false";
    }
  }
  const json names = machine.value("names", json::object());
  if (!names.is_object()) return "machine.names must be an object";
  for (const auto& [host, list] : names.items()) {
    if (!list.is_array()) return "machine.names." + host + " must be an array";
    for (const json& address : list) {
      if (!address.is_string() || !ParseIpv4(address.get<std::string>())) {
        return "machine.names." + host + " must hold dotted IPv4 addresses";
      }
    }
  }
  const json firewall = machine.value("firewall", json::array());
  if (!firewall.is_array()) return "machine.firewall must be an array";
  // A firewall entry is either a bare rule name or an object with a string "name"; "rest" is not
  // checked here.
  for (size_t i = 0; i < firewall.size(); ++i) {
    if (!firewall[i].is_string() && !(firewall[i].is_object() && firewall[i].contains("name") &&
                                      firewall[i]["name"].is_string())) {
      return Where("firewall", i, "") + " must be a rule name or {\"name\", \"rest\"}";
    }
  }
  const json processes = machine.value("processes", json::array());
  if (!processes.is_array()) return "machine.processes must be an array";
  for (size_t i = 0; i < processes.size(); ++i) {
    const json& p = processes[i];
    if (!p.is_object() || !p.contains("image") || !p["image"].is_string()) {
      return Where("processes", i, "image") + " must be a string";
    }
    // A process with no "parent" counts as "none".
    const std::string parent = p.value("parent", "none");
    if (parent != "engine" && parent != "other" && parent != "none") {
      return Where("processes", i, "parent") + " must be \"engine\", \"other\" or \"none\"";
    }
  }
  const json registry = machine.value("registry", json::object());
  if (!registry.is_object()) return "machine.registry must be an object";
  for (const auto& [path, value] : registry.items()) {
    os::RegistryValue parsed;
    std::string key;
    std::string name;
    // Uses the same split and parse as BuildScenarioMachine, so each value that passes here is
    // also stored there.
    if (!SplitRegistryPath(path, &key, &name)) return "machine.registry: \"" + path + "\" must be HKLM\\<key>\\<value name>";
    if (!ParseRegistryValue(value, &parsed)) {
      return "machine.registry[\"" + path + "\"] must be {\"type\": REG_DWORD|REG_QWORD|REG_SZ|REG_EXPAND_SZ|REG_MULTI_SZ|REG_BINARY, \"data\": ...}";
    }
  }
  const json devices = machine.value("devices", json::array());
  if (!devices.is_array()) return "machine.devices must be an array";
  for (size_t i = 0; i < devices.size(); ++i) {
    const json& d = devices[i];
    if (!d.is_object()) return Where("devices", i, "") + " must be an object";
    for (const char* key : {"friendly_name", "description", "instance_id"}) {
      if (d.contains(key) && !d[key].is_string()) return Where("devices", i, key) + " must be a string";
    }
    // instance_id is the only required device field; the others default when the machine is built.
    if (!d.contains("instance_id")) return Where("devices", i, "instance_id") + " is required";
    if (d.contains("present") && !d["present"].is_boolean()) return Where("devices", i, "present") + " must be true or false";
    if (d.contains("orphan") && !d["orphan"].is_boolean()) return Where("devices", i, "orphan") + " must be true or false";
  }
  const json profiles = machine.value("profiles", json::array());
  if (!profiles.is_array()) return "machine.profiles must be an array";
  for (const json& name : profiles) {
    if (!name.is_string()) return "machine.profiles must hold profile names";
  }
  // ipv6_default is checked last, after every section.
  if (machine.contains("ipv6_default") && !machine["ipv6_default"].is_boolean()) {
    return "machine.ipv6_default must be true or false";
  }
  return std::string();
}

// Makes every captured run report that it started and return the same fixed statistics text
// (uplink 1200, downlink 3400). The command and id the handler receives are ignored.
void AnswerStatsQueries(SimMachine& machine) {
  machine.processes.SetCapturedHandler([](const std::string&, std::uint32_t) {
    os::CapturedRun run;
    run.started = true;
    run.output = R"({"stat":[{"name":"outbound>>>proxy>>>traffic>>>uplink","value":"1200"},)"
                 R"({"name":"outbound>>>proxy>>>traffic>>>downlink","value":"3400"}]})";
    return run;
  });
}

// Expects a machine already accepted by CheckScenarioMachine; `app_dir` replaces "{app}" in
// process images.
void BuildScenarioMachine(const json& machine, const std::string& app_dir, SimMachine& target) {
  for (const json& a : machine.value("adapters", json::array())) {
    SimAdapter adapter;
    adapter.name = a["name"].get<std::string>();
    adapter.index = a["index"].get<std::uint32_t>();
    // Without a "luid", the adapter's LUID is set equal to its index.
    adapter.luid = a.value("luid", static_cast<std::uint64_t>(adapter.index));
    adapter.guid = a.value("guid", "");
    adapter.up = a.value("up", true);
    adapter.type = a.value("type", 6u);
    adapter.dhcp = a.value("dhcp", true);
    adapter.dns = a.value("dns", std::vector<std::string>());
    adapter.dns6 = a.value("dns6", std::vector<std::string>());
    adapter.dns_static = a.value("dns_static", false);
    adapter.dns6_static = a.value("dns6_static", false);
    // Unless told otherwise, DHCP hands out what the adapter has when it is not set by hand.
    adapter.dhcp_dns = a.value("dhcp_dns", adapter.dns_static ? std::vector<std::string>() : adapter.dns);
    // The "dhcp_dns6" default follows the same rule as "dhcp_dns" above.
    adapter.dhcp_dns6 = a.value("dhcp_dns6", adapter.dns6_static ? std::vector<std::string>() : adapter.dns6);
    adapter.metric = a.value("metric", 25u);
    // The metric counts as automatic only when the scenario gave none; its value is then 25.
    adapter.automatic_metric = !a.contains("metric");
    for (const json& text : a.value("addresses", json::array())) {
      os::Ipv4Unicast unicast;
      if (ParsePrefix(text.get<std::string>(), &unicast)) adapter.addresses.push_back(unicast);
    }
    adapter.ipv6 = a.value("ipv6", std::vector<std::string>());
    adapter.gateway6 = a.value("gateway6", "");
    // An adapter gets an IPv6 default only when the machine asks for one and the adapter names its
    // own gateway6.
    adapter.ipv6_default = machine.value("ipv6_default", false) && !adapter.gateway6.empty();
    target.network.AddAdapter(std::move(adapter));
  }
  for (const json& r : machine.value("routes", json::array())) {
    // A colon in the destination selects IPv6, which is the same test CheckScenarioMachine
    // applies.
    if (r["dest"].get<std::string>().find(':') != std::string::npos) {
      target.network.AddRoute6(SimRoute6{r["dest"].get<std::string>(), r["nexthop"].get<std::string>(),
                                         r["if"].get<std::uint32_t>(), r.value("metric", 0u)});
      continue;
    }
    os::RouteRow row;
    row.destination = *ParseIpv4(r["dest"].get<std::string>());
    row.mask = *ParseIpv4(r["mask"].get<std::string>());
    row.next_hop = *ParseIpv4(r["nexthop"].get<std::string>());
    row.if_index = r["if"].get<std::uint32_t>();
    row.metric1 = r.value("metric", 0u);
    // Every built IPv4 row gets the same fixed type and protocol values.
    row.type = 4;
    row.protocol = 3;
    // Persistent rows are kept apart; ScenarioMachineJson later marks a route persistent when its
    // dest, mask and nexthop match one of them.
    if (r.value("persistent", false)) {
      target.network.AddPersistentRouteRow(row);
    } else {
      target.network.AddRouteRow(row);
    }
  }
  std::map<std::string, std::vector<std::string>> names;
  const json name_table = machine.value("names", json::object());
  for (const auto& [host, list] : name_table.items()) {
    names[host] = list.get<std::vector<std::string>>();
  }
  target.network.SetNames(std::move(names));
  for (const json& rule : machine.value("firewall", json::array())) {
    if (rule.is_string()) {
      target.network.AddFirewallRule(SimFirewallRule{rule.get<std::string>(), ""});
    } else {
      target.network.AddFirewallRule(SimFirewallRule{rule["name"].get<std::string>(), rule.value("rest", "")});
    }
  }
  // Without an IPv6 router named, the default route is there without a way out.
  bool routers = false;
  // A gateway6 on any adapter skips the machine-wide default route below; the per-adapter
  // ipv6_default set above applies instead.
  for (const json& a : machine.value("adapters", json::array())) routers = routers || a.contains("gateway6");
  if (!routers) target.network.SetIpv6DefaultRoute(machine.value("ipv6_default", false));
  for (const json& d : machine.value("devices", json::array())) {
    SimDeviceSetup::Device device;
    device.device.friendly_name = d.value("friendly_name", "");
    device.device.description = d.value("description", "");
    device.device.instance_id = d["instance_id"].get<std::string>();
    // Devices are present unless the scenario says otherwise.
    device.present = d.value("present", true);
    target.devices.Add(device);
  }
  for (const json& name : machine.value("profiles", json::array())) target.profiles.Add(name.get<std::string>());
  const json registry = machine.value("registry", json::object());
  for (const auto& [path, value] : registry.items()) {
    std::string key;
    std::string name;
    os::RegistryValue parsed;
    // Parse failures are skipped without notice; after a passing check there are none.
    if (SplitRegistryPath(path, &key, &name) && ParseRegistryValue(value, &parsed)) target.registry.Set(key, name, parsed);
  }
  // The explorer parent is added only when some process asks for "other", so other machines gain
  // no extra process.
  bool other_parent_needed = false;
  for (const json& p : machine.value("processes", json::array())) {
    other_parent_needed = other_parent_needed || p.value("parent", "none") == "other";
  }
  std::uint32_t other_parent = kMissingParentId;
  if (other_parent_needed) {
    SimProcessState parent;
    parent.exe_name = "explorer.exe";
    parent.image_path = kOtherParentImage;
    // The added parent's own parent is the missing id.
    parent.parent_id = kMissingParentId;
    // AddProcess returns the new process's id, which "other" processes below take as their parent.
    other_parent = target.processes.AddProcess(parent);
  }
  for (const json& p : machine.value("processes", json::array())) {
    SimProcessState state;
    std::string image = p["image"].get<std::string>();
    const size_t app = image.find("{app}");
    // Replaces only the first "{app}": with app_dir "C:\A", "{app}\xray.exe" becomes
    // "C:\A\xray.exe" and exe_name "xray.exe".
    if (app != std::string::npos) image.replace(app, 5, app_dir);
    state.image_path = image;
    // The exe name is whatever follows the last slash or backslash, or the whole image when there
    // is neither.
    const size_t slash = image.find_last_of("\\/");
    state.exe_name = slash == std::string::npos ? image : image.substr(slash + 1);
    const std::string parent = p.value("parent", "none");
    state.parent_id = parent == "engine" ? target.processes.self_id
                      : parent == "other" ? other_parent
                                          : kMissingParentId;
    target.processes.AddProcess(std::move(state));
  }
}

// The files the engine may leave: everything under ProgramData\Varnel but its logs (which
// are meant to stay), and the temporary folder; named from their root, "{temp}/" for the
// latter.
std::vector<std::string> ProgramDataFiles(SimMachine& machine) {
  std::vector<std::string> files;
  std::error_code ec;
  const fs::path varnel = machine.paths.program_data / "Varnel";
  // The error_code overloads stop the walk at the first filesystem error instead of throwing; an
  // unset program_data path lists nothing.
  if (!machine.paths.program_data.empty() && fs::exists(varnel, ec)) {
    for (auto it = fs::recursive_directory_iterator(varnel, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // The logs folder is neither listed nor entered, because its files are meant to stay.
      if (it->path() == varnel / "logs") {
        it.disable_recursion_pending();
        continue;
      }
      // Names are relative to ProgramData, so they start with "Varnel/" and use forward slashes.
      if (it->is_regular_file(ec)) files.push_back(it->path().lexically_relative(machine.paths.program_data).generic_string());
    }
  }
  const fs::path temp = machine.paths.temp;
  if (!temp.empty() && fs::exists(temp, ec)) {
    for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // Temporary files are named from the temp root with a "{temp}/" prefix.
      if (it->is_regular_file(ec)) files.push_back("{temp}/" + it->path().lexically_relative(temp).generic_string());
    }
  }
  // Sorted so that two listings of the same files come out equal.
  std::sort(files.begin(), files.end());
  return files;
}

// One text line per piece of state: network, registry, filters, devices, profiles, living
// processes and leftover files. The lines are sorted as a whole, so two snapshots can be compared
// line by line.
std::vector<std::string> ScenarioStateLines(SimMachine& machine) {
  std::vector<std::string> lines = machine.network.StateLines();
  const std::vector<std::string> registry = machine.registry.StateLines();
  lines.insert(lines.end(), registry.begin(), registry.end());
  for (const std::vector<std::string>& more :
       {machine.filters.StateLines(), machine.devices.StateLines(), machine.profiles.StateLines()}) {
    lines.insert(lines.end(), more.begin(), more.end());
  }
  for (const SimProcessState& p : machine.processes.Processes()) {
    // Dead processes are left out; the full image path is used when known, otherwise the exe name.
    if (p.alive) lines.push_back("process " + (p.image_path.empty() ? p.exe_name : p.image_path));
  }
  for (const std::string& file : ProgramDataFiles(machine)) lines.push_back("file " + file);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Structured snapshot of the same machine, with one JSON section per part; adapters leave out
// guid, IPv6 addresses, gateway6 and DHCP lists.
json ScenarioMachineJson(SimMachine& machine) {
  json out;
  out["adapters"] = json::array();
  for (const SimAdapter& a : machine.network.Adapters()) {
    json addresses = json::array();
    for (const os::Ipv4Unicast& u : a.addresses) {
      addresses.push_back(FormatIpv4(u.address) + "/" + std::to_string(u.prefix_length));
    }
    out["adapters"].push_back({{"name", a.name}, {"index", a.index}, {"luid", a.luid}, {"up", a.up},
                               {"type", a.type}, {"dhcp", a.dhcp}, {"dns", a.dns}, {"dns6", a.dns6},
                               {"dns_static", a.dns_static}, {"dns6_static", a.dns6_static}, {"metric", a.metric},
                               {"automatic_metric", a.automatic_metric}, {"admin_enabled", a.admin_enabled},
                               {"addresses", addresses}});
  }
  out["routes"] = json::array();
  // Persistent rows are fetched once and matched against each route below.
  const std::vector<os::RouteRow> persistent = machine.network.PersistentRoutes();
  for (const os::RouteRow& r : machine.network.Routes()) {
    json route = {{"dest", FormatIpv4(r.destination)}, {"mask", FormatIpv4(r.mask)},
                  {"nexthop", FormatIpv4(r.next_hop)}, {"if", r.if_index}, {"metric", r.metric1}};
    // The match ignores interface and metric, so a route differing only in those still counts as
    // persistent.
    for (const os::RouteRow& p : persistent) {
      if (p.destination == r.destination && p.mask == r.mask && p.next_hop == r.next_hop) route["persistent"] = true;
    }
    out["routes"].push_back(route);
  }
  out["firewall"] = json::array();
  for (const SimFirewallRule& rule : machine.network.FirewallRules()) {
    out["firewall"].push_back({{"name", rule.name}, {"rest", rule.rest}});
  }
  out["filters"] = machine.filters.StateLines();
  out["files"] = ProgramDataFiles(machine);
  out["devices"] = json::array();
  for (const SimDeviceSetup::Device& d : machine.devices.Devices()) {
    out["devices"].push_back({{"friendly_name", d.device.friendly_name}, {"description", d.device.description},
                              {"instance_id", d.device.instance_id}, {"present", d.present}});
  }
  out["profiles"] = machine.profiles.StateLines();
  out["registry"] = json::object();
  for (const SimRegistry::Entry& entry : machine.registry.Values()) {
    // Registry entries are named by their full "HKLM\key\name" path, the same form the scenario
    // uses.
    out["registry"]["HKLM\\" + entry.key + "\\" + entry.name] = RegistryValueJson(entry.value);
  }
  out["processes"] = json::array();
  for (const SimProcessState& p : machine.processes.Processes()) {
    // Only living processes appear, each with its parent described as ParentKind sees it.
    if (!p.alive) continue;
    out["processes"].push_back(
        {{"image", p.image_path.empty() ? p.exe_name : p.image_path},
         {"parent", ParentKind(machine, p.parent_id)}});
  }
  return out;
}

}  // namespace varnel::sim
