#include "engine/support/socks_inbound.h"

namespace varnel {
namespace {

// The root object's "inbounds" array, or npos.
size_t InboundsArray(std::string_view config) {
  const size_t root = json::RootObject(config);
  if (root == json::npos) return json::npos;
  const std::optional<json::Member> inbounds = json::LastMember(config, root, "inbounds");
  if (!inbounds || !json::IsArray(config, inbounds->value)) return json::npos;
  return inbounds->value.begin;
}

template <typename Visit>
void ForEachInboundObject(std::string_view config, Visit&& visit) {
  const size_t array = InboundsArray(config);
  if (array == json::npos) return;
  json::ElementReader elements(config, array);
  json::Span element;
  while (elements.Next(&element)) {
    if (json::IsObject(config, element) && !visit(element.begin)) return;
  }
}

struct InboundFields {
  std::string_view tag;
  std::string_view protocol;
  std::optional<json::Span> port;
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
      fields.port = json::PortDigits(config, member.value);
    }
  }
  return fields;
}

}  // namespace

std::optional<SocksInbound> FindSocksInbound(std::string_view config, SocksInboundRule rule) {
  std::optional<SocksInbound> tagged;
  std::optional<SocksInbound> socks;
  std::optional<SocksInbound> any;
  ForEachInboundObject(config, [&](size_t open) {
    const InboundFields inbound = ReadInbound(config, open);
    if (!inbound.port) return true;
    const std::string digits(inbound.port->In(config));
    const bool is_tagged = rule == SocksInboundRule::kTaggedOrSocks
                               ? (inbound.tag == "in_proxy" || inbound.tag == "socks-in" || inbound.tag == "socks")
                               : inbound.tag == "in_proxy";
    if (is_tagged) {
      tagged = SocksInbound{SocksInboundFound::kTagged, digits};
      return false;
    }
    if (!socks && inbound.protocol == "socks") socks = SocksInbound{SocksInboundFound::kSocksProtocol, digits};
    if (!any) any = SocksInbound{SocksInboundFound::kAnyPort, digits};
    return true;
  });
  if (tagged) return tagged;
  if (socks) return socks;
  if (rule == SocksInboundRule::kInProxyOrSocksOrAny) return any;
  return std::nullopt;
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
