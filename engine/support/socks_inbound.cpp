/*
 * Walks the root object's "inbounds" array of a configuration text through the json reader, one
 * inbound object at a time, and picks ports from it. ReadInbound reduces each object to its last
 * tag, protocol, port and listen members. FindSocksInbound ranks the inbounds by the rule,
 * FindLocalHttpInboundPort takes the first local HTTP one, and ForEachInboundPort hands out every
 * port member. A walk stops early when its visitor returns false.
 */
#include "engine/support/socks_inbound.h"

namespace varnel {
namespace {

// Calls `visit` with the "{" of each object in the root's "inbounds" array until it
// returns false. True when the root object and that array were read whole.
template <typename Visit>
bool ForEachInboundObject(std::string_view config, Visit&& visit) {
  const size_t root = json::RootObject(config);
  if (root == json::npos) return false;
  std::optional<json::Member> inbounds;
  json::MemberReader members(config, root);
  json::Member member;
  while (members.Next(&member)) {
    // A repeated "inbounds" key leaves the last one, as ReadInbound does for an inbound's own
    // members.
    if (json::KeyIs(config, member, "inbounds")) inbounds = member;
  }
  // Text after the root object is not a configuration Xray would be given.
  if (!members.complete() || json::SkipBlanksAndComments(config, members.end()) != config.size()) return false;
  // No "inbounds", or one that is not an array, counts as a whole read with nothing to visit.
  if (!inbounds || !json::IsArray(config, inbounds->value)) return true;

  json::ElementReader elements(config, inbounds->value.begin);
  json::Span element;
  while (elements.Next(&element)) {
    // A stop asked for by `visit` also reports true, without reading the rest of the array.
    if (json::IsObject(config, element) && !visit(element.begin)) return true;
  }
  return elements.complete();
}

bool IsSocksProtocol(std::string_view protocol) { return protocol == "socks" || protocol == "mixed"; }

struct InboundFields {
  std::string_view tag;
  std::string_view protocol;
  std::optional<json::Span> port;
  std::optional<std::string_view> listen;  // absent: every address, loopback among them
};

// Last occurrence of each, as Xray's decoder keeps it.
InboundFields ReadInbound(std::string_view config, size_t open) {
  InboundFields fields;
  json::MemberReader members(config, open);
  json::Member member;
  while (members.Next(&member)) {
    if (json::KeyIs(config, member, "tag")) {
      fields.tag = json::StringContent(config, member.value).value_or(std::string_view());
    } else if (json::KeyIs(config, member, "protocol")) {
      fields.protocol = json::StringContent(config, member.value).value_or(std::string_view());
    } else if (json::KeyIs(config, member, "port")) {
      // A later "port" that PortDigits rejects clears one read earlier.
      fields.port = json::PortDigits(config, member.value);
    } else if (json::KeyIs(config, member, "listen")) {
      // A "listen" that is not a string becomes "?", which ReachableAtLocalhost matches against
      // nothing, unlike an absent one.
      fields.listen = json::StringContent(config, member.value).value_or(std::string_view("?"));
    }
  }
  return fields;
}

bool ReachableAtLocalhost(const std::optional<std::string_view>& listen) {
  if (!listen) return true;
  for (const char* address : {"127.0.0.1", "localhost", "0.0.0.0", "::1", "::", "[::1]", "[::]"}) {
    if (*listen == address) return true;
  }
  return false;
}

}  // namespace

SocksInboundSearch FindSocksInbound(std::string_view config, SocksInboundRule rule) {
  std::optional<SocksInbound> tagged;
  std::optional<SocksInbound> socks;
  std::optional<SocksInbound> any;
  SocksInboundSearch search;
  search.read_whole = ForEachInboundObject(config, [&](size_t open) {
    const InboundFields inbound = ReadInbound(config, open);
    // An inbound without usable port digits is skipped, even when its tag would qualify.
    if (!inbound.port) return true;
    const auto found = [&](SocksInboundFound how) { return SocksInbound{how, std::string(inbound.port->In(config))}; };
    // Example: inbounds [http port 8080, socks port 1080] under kInProxyOrSocksOrAny give any =
    // 8080 and socks = 1080; the socks one wins below.
    const bool is_tagged = rule == SocksInboundRule::kTaggedOrSocks
                               ? (inbound.tag == "in_proxy" || inbound.tag == "socks-in" || inbound.tag == "socks")
                               : inbound.tag == "in_proxy";
    if (is_tagged) {
      tagged = found(SocksInboundFound::kTagged);
      // A tagged inbound ends the walk; for the other two kinds the first one seen is kept.
      return false;
    }
    if (!socks && IsSocksProtocol(inbound.protocol)) socks = found(SocksInboundFound::kSocksProtocol);
    if (!any) any = found(SocksInboundFound::kAnyPort);
    return true;
  });
  if (tagged) {
    search.inbound = tagged;
  } else if (socks) {
    search.inbound = socks;
  } else if (rule == SocksInboundRule::kInProxyOrSocksOrAny) {
    search.inbound = any;
  }
  return search;
}

std::optional<std::string> FindLocalHttpInboundPort(std::string_view config) {
  std::optional<std::string> port;
  ForEachInboundObject(config, [&](size_t open) {
    const InboundFields inbound = ReadInbound(config, open);
    if (!inbound.port || inbound.protocol != "http" || !ReachableAtLocalhost(inbound.listen)) return true;
    port = std::string(inbound.port->In(config));
    return false;
  });
  return port;
}

void ForEachInboundPort(std::string_view config, const std::function<void(json::Span)>& visit) {
  ForEachInboundObject(config, [&](size_t open) {
    json::MemberReader members(config, open);
    json::Member member;
    while (members.Next(&member)) {
      if (!json::KeyIs(config, member, "port")) continue;
      if (const std::optional<json::Span> digits = json::PortDigits(config, member.value)) visit(*digits);
    }
    return true;
  });
}

}  // namespace varnel
