/*
 * Reads and rewrites the root "dns" member of an Xray JSON config through text spans from the json
 * reader, so other members and their formatting stay as they were. ExtractConfiguredDnsServers
 * takes the servers array of the last object-valued dns member and collects its non-public
 * dotted-quad resolvers. ForceDnsServers edits the last dns member so its servers are the two
 * public resolvers, adding whatever part is missing.
 */
#include "engine/tunnel/dns_block.h"

#include <algorithm>
#include <optional>
#include <string_view>

#include "engine/support/json_insert.h"
#include "engine/support/json_reader.h"
#include "engine/tunnel/server_address.h"

namespace varnel {
namespace {

// The two forced resolvers come in four shapes. The bare array overwrites a servers value, and the
// member goes into a dns object that lacks one. The whole object replaces a non-object dns value,
// and the dns member goes into a root that lacks one.
constexpr char kForcedServers[] = "[\"8.8.8.8\",\"1.1.1.1\"]";
constexpr char kServersMember[] = "\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],";
constexpr char kDnsObject[] = "{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"}";
constexpr char kDnsMember[] = "\n\"dns\":{\"servers\":[\"8.8.8.8\",\"1.1.1.1\"],\"queryStrategy\":\"UseIPv4\"},";

bool IsPublicResolver(std::string_view address) {
  return address == "8.8.8.8" || address == "1.1.1.1" || address == "8.8.4.4" || address == "1.0.0.1";
}

// Calls `visit` with each root "dns" member, in text order.
template <typename Visit>
void ForEachRootDnsMember(std::string_view text, size_t root, Visit&& visit) {
  json::MemberReader members(text, root);
  json::Member member;
  while (members.Next(&member)) {
    if (json::KeyIs(text, member, "dns")) visit(member);
  }
}

}  // namespace

std::vector<std::string> ExtractConfiguredDnsServers(const std::string& config) {
  std::vector<std::string> servers;
  const size_t root = json::RootObject(config);
  if (root == json::npos) return servers;

  // Xray keeps the last "servers" array it reads.
  std::optional<json::Span> list;
  ForEachRootDnsMember(config, root, [&](const json::Member& dns) {
    if (!json::IsObject(config, dns.value)) return;
    const std::optional<json::Member> member = json::LastMember(config, dns.value.begin, "servers");
    if (member && json::IsArray(config, member->value)) list = member->value;
  });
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
    // Skips entries that are not dotted quads, such as a hostname or URL string. It also skips the
    // four public resolvers and repeats, keeping first-seen order.
    if (!address || !IsDottedQuad(std::string(*address)) || IsPublicResolver(*address)) continue;
    if (std::find(servers.begin(), servers.end(), *address) == servers.end()) servers.emplace_back(*address);
  }
  return servers;
}

bool ForceDnsServers(std::string& config) {
  const size_t root = json::RootObject(config);
  // With no root object found, the result of inserting after the first brace is returned.
  if (root == json::npos) return InsertAfterFirstBrace(config, kDnsMember);

  // Xray's decoder reads repeated members into one object, the later ones last: the
  // last "dns" member decides, and its "servers" replace any read before.
  std::optional<json::Member> last;
  ForEachRootDnsMember(config, root, [&](const json::Member& dns) { last = dns; });
  if (!last) {
    InsertJsonItem(config, root, kDnsMember);
    return true;
  }
  if (!json::IsObject(config, last->value)) {
    // "dns": null or another non-object: a second member would not be the one Xray keeps.
    config.replace(last->value.begin, last->value.end - last->value.begin, kDnsObject);
    return true;
  }
  std::vector<json::Span> servers;
  json::MemberReader members(config, last->value.begin);
  json::Member member;
  while (members.Next(&member)) {
    if (json::KeyIs(config, member, "servers")) servers.push_back(member.value);
  }
  if (servers.empty()) {
    InsertJsonItem(config, last->value.begin, kServersMember);
    return true;
  }
  // Every servers member of that object is overwritten, back to front, so replacing one span never
  // shifts the offsets of spans still to be replaced.
  for (auto value = servers.rbegin(); value != servers.rend(); ++value) {
    config.replace(value->begin, value->end - value->begin, kForcedServers);
  }
  return true;
}

}  // namespace varnel
