#include "engine/tunnel/dns_block.h"

#include <algorithm>
#include <string_view>

#include "engine/support/json_insert.h"
#include "engine/support/json_reader.h"
#include "engine/tunnel/server_address.h"

namespace varnel {
namespace {

constexpr char kForcedServers[] = "[\"8.8.8.8\",\"1.1.1.1\"]";
constexpr char kServersMember[] = "\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],";
constexpr char kDnsObject[] = "{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"}";
constexpr char kDnsMember[] = "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"},";

bool IsPublicResolver(std::string_view address) {
  return address == "8.8.8.8" || address == "1.1.1.1" || address == "8.8.4.4" || address == "1.0.0.1";
}

// The root's "dns" members, in text order.
std::vector<json::Member> RootDnsMembers(std::string_view text, size_t root) {
  std::vector<json::Member> found;
  json::MemberReader members(text, root);
  json::Member member;
  while (members.Next(&member)) {
    if (json::KeyIs(text, member, "dns")) found.push_back(member);
  }
  return found;
}

// One replacement of [begin, end) by `text`; applied back to front.
struct Edit {
  size_t begin, end;
  std::string text;
  bool insert_item;  // an InsertJsonItem at `begin`, which must hold "{"
};

}  // namespace

std::vector<std::string> ExtractConfiguredDnsServers(const std::string& config) {
  std::vector<std::string> servers;
  const size_t root = json::RootObject(config);
  if (root == json::npos) return servers;

  // Xray keeps the last "servers" array it reads.
  std::optional<json::Span> list;
  for (const json::Member& dns : RootDnsMembers(config, root)) {
    if (!json::IsObject(config, dns.value)) continue;
    const std::optional<json::Member> member = json::LastMember(config, dns.value.begin, "servers");
    if (member && json::IsArray(config, member->value)) list = member->value;
  }
  if (!list) return servers;

  json::ElementReader entries(config, list->begin);
  json::Span entry;
  while (entries.Next(&entry)) {
    std::optional<std::string_view> address = json::StringContent(config, entry);
    if (!address && json::IsObject(config, entry)) {
      if (const std::optional<json::Member> field = json::LastMember(config, entry.begin, "address")) {
        address = json::StringContent(config, field->value);
      }
    }
    if (!address || !IsDottedQuad(std::string(*address)) || IsPublicResolver(*address)) continue;
    if (std::find(servers.begin(), servers.end(), *address) == servers.end()) servers.emplace_back(*address);
  }
  return servers;
}

bool ForceDnsServers(std::string& config) {
  const size_t root = json::RootObject(config);
  if (root == json::npos) return InsertAfterFirstBrace(config, kDnsMember);

  const std::vector<json::Member> dns_members = RootDnsMembers(config, root);
  std::vector<Edit> edits;
  for (const json::Member& dns : dns_members) {
    if (!json::IsObject(config, dns.value)) continue;
    bool has_servers = false;
    json::MemberReader members(config, dns.value.begin);
    json::Member member;
    while (members.Next(&member)) {
      if (!json::KeyIs(config, member, "servers")) continue;
      has_servers = true;
      edits.push_back({member.value.begin, member.value.end, kForcedServers, false});
    }
    if (!has_servers) edits.push_back({dns.value.begin, dns.value.begin, kServersMember, true});
  }
  if (edits.empty() && !dns_members.empty()) {
    // "dns": null or another non-object: a second member would not be the one Xray keeps.
    const json::Span value = dns_members.back().value;
    edits.push_back({value.begin, value.end, kDnsObject, false});
  }
  if (edits.empty()) {
    InsertJsonItem(config, root, kDnsMember);
    return true;
  }
  for (auto edit = edits.rbegin(); edit != edits.rend(); ++edit) {
    if (edit->insert_item) {
      InsertJsonItem(config, edit->begin, edit->text);
    } else {
      config.replace(edit->begin, edit->end - edit->begin, edit->text);
    }
  }
  return true;
}

}  // namespace varnel
