// How the simulated machine's route, netsh and ipconfig read the engine's command texts.
#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "engine/tunnel/ipv4_text.h"
#include "tests/sim/sim_network.h"

namespace varnel::sim {
namespace {

// Removed from the front of a command line so that faults, the command hook and the interpreter
// all see the bare command; `sizeof - 1` leaves out the terminating NUL.
constexpr char kShellPrefix[] = "cmd.exe /C ";

// Splits on whitespace only, so a quoted name holding a space becomes several words; callers that
// accept quoted names cut them out first with QuotedAfter.
std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

bool StartsWith(const std::string& text, const std::string& head) { return text.compare(0, head.size(), head) == 0; }

// The text between the first `key` + '"' and the next quote; false when absent.
bool QuotedAfter(const std::string& text, const std::string& key, std::string* value, size_t* end) {
  // Takes the first place where `key` is followed by a quote. For `name="Wi-Fi" all` with key
  // `name=`, the value is `Wi-Fi` and `end` lands on the space after the closing quote.
  const size_t start = text.find(key + "\"");
  if (start == std::string::npos) return false;
  const size_t open = start + key.size() + 1;
  const size_t close = text.find('"', open);
  if (close == std::string::npos) return false;
  *value = text.substr(open, close - open);
  *end = close + 1;
  return true;
}

// netsh's ipv4 and ipv6 contexts name an interface by its name (quoted here) or by its
// index: what follows `key`, as one or the other; false when neither.
bool InterfaceAfter(const std::string& text, const std::string& key, std::string* name, std::uint32_t* index,
                    size_t* end) {
  *index = 0;
  // The quoted form is tried first and leaves `*index` at 0, which is how callers tell a name from
  // an index.
  if (QuotedAfter(text, key, name, end)) return true;
  const size_t start = text.find(key);
  if (start == std::string::npos) return false;
  const size_t first = start + key.size();
  size_t last = first;
  while (last < text.size() && text[last] >= '0' && text[last] <= '9') ++last;
  // Refuses an empty number, more than nine digits (so the value always fits in 32 bits), or
  // anything but a space right after the digits. For `name=12 all` this gives index 12 and an
  // `end` of the space.
  if (last == first || last - first > 9 || (last < text.size() && text[last] != ' ')) return false;
  *index = static_cast<std::uint32_t>(std::stoul(text.substr(first, last - first)));
  *end = last;
  return true;
}

}  // namespace

// Strips the shell prefix, counts the command against the faults, calls the command hook, then
// either fakes the fault or interprets the command. The hook and clock are copied under the lock
// and used after it is released, so a hook may call back into this object without blocking on the
// non-recursive mutex.
os::HiddenRunResult SimNetwork::RunCommand(const std::string& command_line, std::uint32_t timeout_ms) {
  const std::string command =
      StartsWith(command_line, kShellPrefix) ? command_line.substr(sizeof(kShellPrefix) - 1) : command_line;
  CommandHook hook;
  std::optional<SimCommandFault::Result> fault;
  os::Clock* clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Each fault has its own counter, keyed by its position in `faults_`, so two faults with the
    // same prefix count apart. Every matching fault is counted even after one has fired, and only
    // the first fault to fire in a run is used.
    for (size_t i = 0; i < faults_.size(); ++i) {
      if (!StartsWith(command, faults_[i].prefix)) continue;
      const int seen = ++prefix_counts_[std::to_string(i)];
      if (seen == faults_[i].nth && !fault) fault = faults_[i].result;
    }
    hook = hook_;
    clock = clock_;
  }
  if (hook) hook(command);
  os::HiddenRunResult result;
  result.started = true;
  // A timed-out command waits out the limit on the clock when one is set, changes nothing and
  // sends no change notification.
  if (fault == SimCommandFault::Result::kTimeout) {
    // The runner waits out the limit, then ends the command: it changed nothing.
    if (clock != nullptr) clock->SleepMs(timeout_ms);
    result.timed_out = true;
    result.exit_code = 1;
    return result;
  }
  // A failing command is never interpreted, so the machine stays as it was.
  if (fault == SimCommandFault::Result::kFail) {
    result.exit_code = 1;
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // An unknown command is kept for UnknownCommands and still returns exit code 1.
    const Outcome outcome = Interpret(command);
    if (!outcome.known) unknown_.push_back(command);
    result.exit_code = outcome.exit_code;
  }
  // Sent after every interpreted command, including those that failed or were not understood.
  NotifyChange();
  return result;
}

// Answers only the exact text `ipconfig`. Every adapter is labelled an Ethernet adapter whatever
// its type.
bool SimNetwork::CommandOutput(const std::string& command_line, std::string* output) {
  if (command_line != "ipconfig") return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = "\r\nWindows IP Configuration\r\n\r\n";
  for (const SimAdapter& a : adapters_) {
    text += "\r\nEthernet adapter " + a.name + ":\r\n\r\n";
    for (const os::Ipv4Unicast& u : a.addresses) {
      text += "   IPv4 Address. . . . . . . . . . . : " + FormatIpv4(u.address) + "\r\n";
    }
    std::string gateway;
    for (const os::RouteRow& r : routes_) {
      // The gateway comes from the first IPv4 default route in the live table on the adapter's
      // index. Parked routes are not in `routes_`, so an adapter that is down shows an empty
      // gateway.
      if (r.destination == 0 && r.mask == 0 && r.if_index == a.index && gateway.empty()) gateway = FormatIpv4(r.next_hop);
    }
    text += "   Default Gateway . . . . . . . . . : " + gateway + "\r\n";
  }
  *output = text;
  return true;
}

SimNetwork::Outcome SimNetwork::Interpret(const std::string& command) {
  if (StartsWith(command, "route ")) return RouteCommand(Words(command));
  // The DNS forms have to be checked before the general `netsh interface ` branch, which would
  // otherwise take them and report them as unknown.
  if (StartsWith(command, "netsh interface ipv4 ") && command.find(" dns name=") != std::string::npos) {
    return NetshDns(command);
  }
  if (StartsWith(command, "netsh interface ipv6 ") && command.find(" dns name=") != std::string::npos) {
    return NetshDns(command);
  }
  if (StartsWith(command, "netsh interface ")) return NetshInterface(command);
  if (StartsWith(command, "netsh advfirewall firewall ")) return NetshFirewall(command);
  // Accepted with exit code 0 and no change, since the simulated machine keeps no resolver cache.
  if (command == "ipconfig /flushdns") return Outcome{};
  return Outcome{false, 1};
}

// `words` is taken by value so that `-p` can be erased, leaving `ADD` at position 1 in both forms.
SimNetwork::Outcome SimNetwork::RouteCommand(std::vector<std::string> words) {
  // route -p ADD: the route goes in the persistent store too, which a reboot replays.
  const bool persistent = words.size() > 1 && words[1] == "-p";
  if (persistent) words.erase(words.begin() + 1);
  auto in_persistent_store = [&](auto&& matches) {
    persistent_.erase(std::remove_if(persistent_.begin(), persistent_.end(), matches), persistent_.end());
  };
  // route DELETE <dest>: every route to that destination, in both stores.
  if (!persistent && words.size() == 3 && words[1] == "DELETE") {
    const std::optional<os::Ipv4> destination = ParseIpv4(words[2]);
    if (!destination) return Outcome{true, 1};
    auto matches = [&](const os::RouteRow& r) { return r.destination == *destination; };
    // The exit code is 1 only when neither store lost a route.
    const size_t before = routes_.size() + persistent_.size();
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(), matches), routes_.end());
    in_persistent_store(matches);
    return Outcome{true, routes_.size() + persistent_.size() == before ? 1u : 0u};
  }
  // route DELETE <dest> MASK <mask> <gateway> [IF <index>]: only that route.
  const bool with_interface = words.size() == 8 && words[6] == "IF";
  if (!persistent && (words.size() == 6 || with_interface) && words[1] == "DELETE" && words[3] == "MASK") {
    const std::optional<os::Ipv4> destination = ParseIpv4(words[2]);
    const std::optional<os::Ipv4> mask = ParseIpv4(words[4]);
    const std::optional<os::Ipv4> gateway = ParseIpv4(words[5]);
    if (!destination || !mask || !gateway) return Outcome{true, 1};
    // An index of 0 (no `IF`) matches the route on any interface.
    const std::uint32_t index = with_interface ? static_cast<std::uint32_t>(std::stoul(words[7])) : 0;
    auto matches = [&](const os::RouteRow& r) {
      return r.destination == *destination && r.mask == *mask && r.next_hop == *gateway &&
             (index == 0 || r.if_index == index);
    };
    const size_t before = routes_.size() + persistent_.size();
    routes_.erase(std::remove_if(routes_.begin(), routes_.end(), matches), routes_.end());
    in_persistent_store(matches);
    return Outcome{true, routes_.size() + persistent_.size() == before ? 1u : 0u};
  }
  // route [-p] ADD <dest> MASK <mask> <gateway> METRIC <n> [IF <index>]
  const bool add_with_interface = words.size() == 10 && words[8] == "IF";
  if ((words.size() == 8 || add_with_interface) && words[1] == "ADD" && words[3] == "MASK" && words[6] == "METRIC") {
    const std::optional<os::Ipv4> destination = ParseIpv4(words[2]);
    const std::optional<os::Ipv4> mask = ParseIpv4(words[4]);
    const std::optional<os::Ipv4> gateway = ParseIpv4(words[5]);
    if (!destination || !mask || !gateway) return Outcome{true, 1};
    if ((*destination & ~*mask) != 0) return Outcome{true, 1};  // the tool refuses an unmasked network
    // The interface comes from the gateway, not from the `IF` word. `IF` must equal that index
    // written in decimal, so a gateway reached on interface 12 with `IF 7` fails.
    const std::uint32_t index = InterfaceTowards(*gateway);
    if (add_with_interface && std::to_string(index) != words[9]) return Outcome{true, 1};
    SimAdapter* adapter = FindAdapterByIndex(index);
    if (adapter == nullptr) return Outcome{true, 1};
    os::RouteRow row;
    row.destination = *destination;
    row.mask = *mask;
    row.next_hop = *gateway;
    row.if_index = index;
    row.type = 4;
    row.protocol = 3;
    row.metric1 = static_cast<std::uint32_t>(std::stoul(words[7]));  // its own; the table adds the interface's
    // A route the table already has is refused, and then the persistent store is left alone as
    // well.
    if (!InsertRoute(row)) return Outcome{true, 1};
    if (persistent) AddPersistentLocked(row);
    return Outcome{true, 0};
  }
  return Outcome{false, 1};
}

SimNetwork::Outcome SimNetwork::NetshInterface(const std::string& command) {
  std::string name;
  size_t end = 0;
  std::uint32_t index = 0;
  // An index parsed by InterfaceAfter takes precedence; otherwise the quoted name is looked up.
  auto adapter_named = [&]() { return index != 0 ? FindAdapterByIndex(index) : FindAdapterByName(name); };
  // Needs exactly the four words `source=static addr= mask= gateway=none` after the interface. A
  // malformed shape is an unknown command, while an unknown adapter or a bad address is a known
  // command that fails.
  if (StartsWith(command, "netsh interface ip set address name=")) {
    if (!InterfaceAfter(command, "name=", &name, &index, &end)) return Outcome{false, 1};
    const std::vector<std::string> rest = Words(command.substr(end));
    if (rest.size() != 4 || rest[0] != "source=static" || !StartsWith(rest[1], "addr=") ||
        !StartsWith(rest[2], "mask=") || rest[3] != "gateway=none") {
      return Outcome{false, 1};
    }
    const std::optional<os::Ipv4> address = ParseIpv4(rest[1].substr(5));
    const std::optional<os::Ipv4> mask = ParseIpv4(rest[2].substr(5));
    SimAdapter* adapter = adapter_named();
    if (adapter == nullptr || !address || !mask) return Outcome{true, 1};
    std::uint8_t length = 0;
    while (length < 32 && (*mask & (0x80000000u >> length)) != 0) ++length;
    // Every address the adapter had is replaced by this single one.
    adapter->addresses = {os::Ipv4Unicast{*address, length}};
    adapter->dhcp = false;
    return Outcome{};
  }
  if (StartsWith(command, "netsh interface set interface name=\"")) {
    if (!QuotedAfter(command, "name=", &name, &end)) return Outcome{false, 1};
    const std::string rest = command.substr(end);
    SimAdapter* adapter = FindAdapterByName(name);
    // The shape is checked before the adapter, so a malformed command naming a missing adapter is
    // unknown, not failed. Only `admin_enabled` changes; the link state and routes stay as they
    // are.
    if (rest != " admin=ENABLED" && rest != " admin=DISABLED") return Outcome{false, 1};
    if (adapter == nullptr) return Outcome{true, 1};
    adapter->admin_enabled = rest == " admin=ENABLED";
    return Outcome{};
  }
  if (StartsWith(command, "netsh interface ipv4 set interface interface=")) {
    if (!InterfaceAfter(command, "interface=", &name, &index, &end)) return Outcome{false, 1};
    const std::string rest = command.substr(end);
    if (!StartsWith(rest, " metric=")) return Outcome{false, 1};
    SimAdapter* adapter = adapter_named();
    if (adapter == nullptr) return Outcome{true, 1};
    // `substr(8)` skips ` metric=`. Only the IPv4 metric is set, and it stops being automatic.
    adapter->metric = static_cast<std::uint32_t>(std::stoul(rest.substr(8)));
    adapter->automatic_metric = false;
    return Outcome{};
  }
  if (StartsWith(command, "netsh interface ip add route ")) {
    // netsh interface ip add route <prefix> "<name>"|<index> <next hop> metric=<n>
    std::vector<std::string> head;
    std::vector<std::string> rest;
    if (QuotedAfter(command, " ", &name, &end)) {
      head = Words(command.substr(0, command.find('"')));
      rest = Words(command.substr(end));
    } else {
      const std::vector<std::string> words = Words(command);
      // The unquoted form must be nine words with the index at position 6, limited to nine digits
      // as in InterfaceAfter.
      if (words.size() != 9 || words[6].find_first_not_of("0123456789") != std::string::npos || words[6].size() > 9) {
        return Outcome{false, 1};
      }
      head.assign(words.begin(), words.begin() + 6);
      index = static_cast<std::uint32_t>(std::stoul(words[6]));
      rest.assign(words.begin() + 7, words.end());
    }
    if (head.size() != 6 || rest.size() != 2 || !StartsWith(rest[1], "metric=")) return Outcome{false, 1};
    const std::string prefix = head[5];
    const size_t slash = prefix.find('/');
    const std::optional<os::Ipv4> destination = ParseIpv4(prefix.substr(0, slash));
    const std::optional<os::Ipv4> next_hop = ParseIpv4(rest[0]);
    SimAdapter* adapter = adapter_named();
    if (slash == std::string::npos || !destination || !next_hop) return Outcome{true, 1};
    if (adapter == nullptr) return Outcome{true, 1};
    const int length = std::stoi(prefix.substr(slash + 1));
    os::RouteRow row;
    row.destination = *destination;
    // Length 0 is handled apart because shifting a 32-bit value by 32 is undefined. For /24 the
    // shift gives 0xffffff00. Unlike `route ADD`, host bits in the destination are not checked.
    row.mask = length == 0 ? 0 : 0xffffffffu << (32 - length);
    row.next_hop = *next_hop;
    row.if_index = adapter->index;
    row.type = 4;
    row.protocol = 3;
    row.metric1 = static_cast<std::uint32_t>(std::stoul(rest[1].substr(7)));
    // Only a default route gets the extra 10000 on its own metric; the interface's metric is still
    // added when the table is shown.
    if (default_route_loses_ && row.destination == 0 && row.mask == 0) row.metric1 += 10000;
    if (!InsertRoute(row)) return Outcome{true, 1};
    // netsh stores persistently unless told store=active.
    AddPersistentLocked(row);
    return Outcome{};
  }
  return Outcome{false, 1};
}

// netsh interface ipv4|ipv6 delete dns name="N"|I all | set dns name="N" dhcp |
// set dns name="N" static A primary validate=no | add dns name="N" A index=K validate=no
SimNetwork::Outcome SimNetwork::NetshDns(const std::string& command) {
  const bool v6 = StartsWith(command, "netsh interface ipv6 ");
  // The words before `name=`, for example `netsh interface ipv4 set dns`, must number five, and
  // the verb is the fourth of them.
  const std::vector<std::string> head = Words(command.substr(0, command.find("name=")));
  std::string name;
  size_t end = 0;
  std::uint32_t index = 0;
  if (head.size() != 5 || head[4] != "dns" || !InterfaceAfter(command, "name=", &name, &index, &end)) {
    return Outcome{false, 1};
  }
  const std::string& verb = head[3];
  const std::vector<std::string> rest = Words(command.substr(end));
  SimAdapter* adapter = index != 0 ? FindAdapterByIndex(index) : FindAdapterByName(name);
  if (adapter == nullptr) return Outcome{true, 1};
  // References to the chosen family's list and flag, so each branch below serves IPv4 and IPv6
  // alike.
  std::vector<std::string>& servers = v6 ? adapter->dns6 : adapter->dns;
  bool& is_static = v6 ? adapter->dns6_static : adapter->dns_static;
  auto valid_address = [v6](const std::string& text) {
    // An IPv6 resolver is only checked for a colon, while an IPv4 one must parse.
    return v6 ? text.find(':') != std::string::npos : ParseIpv4(text).has_value();
  };
  if (verb == "delete" && rest.size() == 1 && rest[0] == "all") {
    // Clearing leaves an empty list marked static, which is not the same as the DHCP state that
    // `set ... dhcp` restores.
    if (servers.empty() && !is_static) return Outcome{true, 1};  // nothing set by hand to delete
    servers.clear();
    is_static = true;
    return Outcome{};
  }
  if (verb == "set" && rest.size() == 1 && rest[0] == "dhcp") {
    // Copies what DHCP would hand out for this family, as a renewed lease would.
    servers = v6 ? adapter->dhcp_dns6 : adapter->dhcp_dns;
    is_static = false;
    return Outcome{};
  }
  if (verb == "set" && rest.size() == 4 && rest[0] == "static" && rest[2] == "primary" && rest[3] == "validate=no") {
    if (!valid_address(rest[1])) return Outcome{true, 1};
    servers = {rest[1]};
    is_static = true;
    return Outcome{};
  }
  if (verb == "add" && rest.size() == 3 && StartsWith(rest[1], "index=") && rest[2] == "validate=no") {
    // The position is 1-based and clamped to the end: with two resolvers, `index=5` appends at
    // position 2. A non-numeric index reads as 0 and is refused.
    const int index = std::atoi(rest[1].c_str() + 6);
    if (!valid_address(rest[0]) || index < 1) return Outcome{true, 1};
    const size_t at = std::min(servers.size(), static_cast<size_t>(index - 1));
    servers.insert(servers.begin() + static_cast<std::ptrdiff_t>(at), rest[0]);
    is_static = true;
    return Outcome{};
  }
  return Outcome{false, 1};
}

SimNetwork::Outcome SimNetwork::NetshFirewall(const std::string& command) {
  std::string name;
  size_t end = 0;
  if (StartsWith(command, "netsh advfirewall firewall add rule name=\"")) {
    if (!QuotedAfter(command, "name=", &name, &end)) return Outcome{false, 1};
    // Rules with the same name are all kept; the rest of the text after the closing quote is
    // stored as it stands.
    firewall_.push_back(SimFirewallRule{name, command.substr(end)});
    return Outcome{};
  }
  if (StartsWith(command, "netsh advfirewall firewall delete rule name=\"")) {
    // The text must end at the name's closing quote. Every rule of that name goes, and the exit
    // code is 1 when there was none.
    if (!QuotedAfter(command, "name=", &name, &end) || end != command.size()) return Outcome{false, 1};
    const size_t before = firewall_.size();
    firewall_.erase(std::remove_if(firewall_.begin(), firewall_.end(),
                                   [&](const SimFirewallRule& rule) { return rule.name == name; }),
                    firewall_.end());
    return Outcome{true, firewall_.size() == before ? 1u : 0u};
  }
  return Outcome{false, 1};
}

}  // namespace varnel::sim
