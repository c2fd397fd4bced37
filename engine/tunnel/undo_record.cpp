/*
 * Writes an UndoRecord as line-based text and reads it back, checking each field so that nothing
 * odd from the file reaches later use. The first line is a fixed header. Each following line is a
 * tag and tab-separated fields: one line per DNS adapter, registry switch, host route or displaced
 * route, plus owner, session, gateway and firewall lines. Text fields pass through EscapeField and
 * UnescapeField, and number fields through DecimalField. Trailing fields that are optional let
 * shorter lines still parse, with defaults.
 */
#include "engine/tunnel/undo_record.h"

#include <cstdlib>

#include "engine/support/state_text.h"
#include "engine/tunnel/ipv4_text.h"

namespace varnel {
namespace {

// This must be the whole first line; any other text is refused as not a journal.
constexpr char kHeader[] = "varnel-undo 1";

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  // {"a","b"} becomes "a,b"; an empty list becomes "", which ServerList reads back as no servers.
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

bool Flag(const std::string& text, bool* value) {
  // Only "0" or "1" pass; "true" or an empty field fails the line.
  if (text != "0" && text != "1") return false;
  *value = text == "1";
  return true;
}

// Server lists hold addresses only: nothing that could change what a command does.
bool ServerList(const std::string& text, std::vector<std::string>* servers) {
  servers->clear();
  if (text.empty()) return true;
  for (const std::string& item : SplitText(text, ',')) {
    // Hex digits, dots, colons and % cover IPv4, IPv6 and a zone suffix; a space, a quote or a
    // letter past f fails the whole list.
    if (item.empty() || item.find_first_not_of("0123456789abcdefABCDEF.:%") != std::string::npos) return false;
    servers->push_back(item);
  }
  return true;
}

std::string Tabbed(std::initializer_list<std::string> fields) {
  std::string line;
  for (const std::string& field : fields) line += (line.empty() ? "" : "\t") + field;
  return line + "\n";
}

std::string Bit(bool value) { return value ? "1" : "0"; }

bool ParseDns(const std::vector<std::string>& f, DnsRestoreRecord* r) {
  // Fields are tag, name, interface index, DHCP, metric saved, previous metric, automatic metric,
  // IPv4 static, IPv6 static, IPv4 servers and IPv6 servers, then an optional GUID at index 11.
  if (f.size() < 11 || !UnescapeField(f[1], &r->name) || r->name.empty()) return false;
  bool dhcp = false, metric_saved = false, automatic = false, v6_static = false;
  if (!DecimalField(f[2], &r->if_index) || !Flag(f[3], &dhcp) || !Flag(f[4], &metric_saved) ||
      !DecimalField(f[5], &r->previous_metric) || !Flag(f[6], &automatic) || !Flag(f[8], &v6_static)) {
    return false;
  }
  r->dhcp_enabled = dhcp;
  r->metric_saved = metric_saved;
  r->previous_automatic_metric = automatic;
  r->ipv6_static = v6_static;
  // "-" means the IPv4 static state was not known and leaves the optional empty; FormatUndoRecord
  // writes "-" for an empty one.
  if (f[7] == "-") {
    r->ipv4_static.reset();
  } else {
    bool by_hand = false;
    if (!Flag(f[7], &by_hand)) return false;
    r->ipv4_static = by_hand;
  }
  // The GUID came later; it goes into no command, but is checked for its shape.
  if (f.size() >= 12) {
    // An empty GUID, as written for an adapter without one, passes this check and stays empty.
    if (f[11].size() > 40 || f[11].find_first_not_of("{}-0123456789abcdefABCDEF") != std::string::npos) return false;
    r->guid = f[11];
  }
  return ServerList(f[9], &r->ipv4_servers) && ServerList(f[10], &r->ipv6_servers);
}

bool ParseSwitch(const std::vector<std::string>& f, SwitchRecord* s) {
  if (f.size() < 6 || !UnescapeField(f[1], &s->key) || !UnescapeField(f[2], &s->name) || !Flag(f[3], &s->key_created)) {
    return false;
  }
  if (s->key.empty() || s->name.empty()) return false;
  // No previous value is written as "-" with empty data; any data after "-" makes the line
  // malformed.
  if (f[4] == "-") {
    s->previous.reset();
    return f[5].empty();
  }
  os::RegistryValue value;
  // The value comes back as its numeric type and hex-decoded bytes, the form HexField wrote.
  if (!DecimalField(f[4], &value.type) || !UnhexField(f[5], &value.data)) return false;
  s->previous = value;
  return true;
}

bool ParseRoute(const std::vector<std::string>& f, DisplacedRoute* displaced) {
  // The tag plus the 14 RouteRow numbers are required; field 15 is the own metric, 16 the
  // persistent flag (0 or 1) and 17 the LUID, and each may be left off from the end.
  if (f.size() < 15) return false;
  os::RouteRow* row = &displaced->row;
  std::uint32_t* fields[] = {&row->destination, &row->mask,   &row->policy,      &row->next_hop, &row->if_index,
                             &row->type,        &row->protocol, &row->age,      &row->next_hop_as, &row->metric1,
                             &row->metric2,     &row->metric3,  &row->metric4,  &row->metric5};
  for (size_t i = 0; i < 14; ++i) {
    if (!DecimalField(f[i + 1], fields[i])) return false;
  }
  // An older journal has no own metric: the whole shown metric stands in for it.
  displaced->route_metric = row->metric1;
  if (f.size() >= 16 && !DecimalField(f[15], &displaced->route_metric)) return false;
  std::uint32_t persistent = 0;
  if (f.size() >= 17 && (!DecimalField(f[16], &persistent) || persistent > 1)) return false;
  displaced->persistent = persistent == 1;
  return f.size() < 18 || DecimalField(f[17], &displaced->luid);
}

}  // namespace

bool UndoRecord::Empty() const {
  // Owner and gateway are not counted, so a record whose only content is a gateway counts as
  // empty.
  return !session && dns.empty() && switches.empty() && host_routes.empty() && displaced_routes.empty() && !firewall_rule;
}

std::string FormatUndoRecord(const UndoRecord& record) {
  std::string text = std::string(kHeader) + "\n";
  text += Tabbed({"owner", std::to_string(record.owner_pid), EscapeField(record.owner_exe),
                  std::to_string(record.owner_created)});
  // The session line appears only while a session runs; its absence reads back as no session.
  if (record.session) text += Tabbed({"session", EscapeField(record.config_file)});
  for (const DnsRestoreRecord& r : record.dns) {
    text += Tabbed({"dns", EscapeField(r.name), std::to_string(r.if_index), Bit(r.dhcp_enabled), Bit(r.metric_saved),
                    std::to_string(r.previous_metric), Bit(r.previous_automatic_metric),
                    r.ipv4_static ? Bit(*r.ipv4_static) : "-", Bit(r.ipv6_static), Join(r.ipv4_servers),
                    Join(r.ipv6_servers), r.guid});
  }
  for (const SwitchRecord& s : record.switches) {
    text += Tabbed({"switch", EscapeField(s.key), EscapeField(s.name), Bit(s.key_created),
                    s.previous ? std::to_string(s.previous->type) : "-", s.previous ? HexField(s.previous->data) : ""});
  }
  if (!record.gateway.empty()) text += Tabbed({"gateway", record.gateway});
  for (const std::string& host : record.host_routes) text += Tabbed({"host", host});
  for (const DisplacedRoute& displaced : record.displaced_routes) {
    const os::RouteRow& row = displaced.row;
    std::string line = "displaced";
    // Sixteen numbers are written here, then the LUID, making 17 fields after the tag, which
    // ParseRoute reads in the same order.
    for (std::uint32_t v : {row.destination, row.mask, row.policy, row.next_hop, row.if_index, row.type, row.protocol,
                            row.age, row.next_hop_as, row.metric1, row.metric2, row.metric3, row.metric4,
                            row.metric5, displaced.route_metric, displaced.persistent ? 1u : 0u}) {
      line += "\t" + std::to_string(v);
    }
    line += "\t" + std::to_string(displaced.luid);
    text += line + "\n";
  }
  if (record.firewall_rule) text += "firewall\n";
  return text;
}

bool ParseUndoRecord(const std::string& text, UndoRecord* record, std::string* error) {
  *record = UndoRecord();
  const std::vector<std::string> lines = TextLines(text);
  if (lines.empty() || lines[0] != kHeader) {
    *error = "not an undo journal";
    return false;
  }
  for (size_t n = 1; n < lines.size(); ++n) {
    // Blank lines are skipped, and so is a line whose tag is not known here, without an error.
    if (lines[n].empty()) continue;
    const std::vector<std::string> f = SplitText(lines[n], '\t');
    bool ok = true;
    // The creation time is optional, so a three-field owner line still parses and leaves it as the
    // reset set it.
    if (f[0] == "owner") {
      ok = f.size() >= 3 && DecimalField(f[1], &record->owner_pid) && UnescapeField(f[2], &record->owner_exe) &&
           (f.size() < 4 || DecimalField(f[3], &record->owner_created));
    } else if (f[0] == "session") {
      ok = f.size() >= 2 && UnescapeField(f[1], &record->config_file);
      // session is true only when the path field was read.
      record->session = ok;
    } else if (f[0] == "dns") {
      DnsRestoreRecord r;
      ok = ParseDns(f, &r);
      if (ok) record->dns.push_back(r);
    } else if (f[0] == "switch") {
      SwitchRecord s;
      ok = ParseSwitch(f, &s);
      if (ok) record->switches.push_back(s);
    } else if (f[0] == "gateway") {
      ok = f.size() >= 2 && ParseIpv4(f[1]).has_value();
      if (ok) record->gateway = f[1];
    } else if (f[0] == "host") {
      ok = f.size() >= 2 && ParseIpv4(f[1]).has_value();
      if (ok) record->host_routes.push_back(f[1]);
    } else if (f[0] == "displaced") {
      DisplacedRoute displaced;
      ok = ParseRoute(f, &displaced);
      if (ok) record->displaced_routes.push_back(displaced);
    } else if (f[0] == "firewall") {
      record->firewall_rule = true;
    }
    if (!ok) {
      *error = "line " + std::to_string(n + 1) + " (" + f[0] + ") is malformed";
      return false;
    }
  }
  return true;
}

}  // namespace varnel
