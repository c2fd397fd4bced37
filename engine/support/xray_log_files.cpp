/*
 * Forces the access and error log targets of an Xray JSON configuration to values that write no
 * file. It walks every "log" object among the root's members and collects the value spans to
 * replace. It then rebuilds the text in one pass, swapping each span for its literal.
 */
#include "engine/support/xray_log_files.h"

#include <vector>

#include "engine/support/json_reader.h"

namespace varnel {
namespace {

struct Replacement {
  json::Span span;
  const char* value;
};

}  // namespace

bool PinXrayLogFiles(std::string* text) {
  const std::string_view view(*text);
  const size_t root = json::RootObject(view);
  if (root == json::npos) return false;
  std::vector<Replacement> replacements;
  json::MemberReader members(view, root);
  json::Member member;
  while (members.Next(&member)) {
    if (!json::KeyIs(view, member, "log") || !json::IsObject(view, member.value)) continue;
    json::MemberReader log(view, member.value.begin);
    json::Member entry;
    while (log.Next(&entry)) {
      const bool access = json::KeyIs(view, entry, "access");
      if (!access && !json::KeyIs(view, entry, "error")) continue;
      const std::optional<std::string_view> now = json::StringContent(view, entry.value);
      // "access" passes only as "none"; "error" also passes as empty. A non-string value, such as
      // a number or an object, is replaced whole.
      const bool safe = now && (*now == "none" || (!access && now->empty()));
      if (!safe) replacements.push_back({entry.value, access ? "\"none\"" : "\"\""});
    }
  }
  if (replacements.empty()) return false;
  std::string out;
  out.reserve(text->size());
  size_t copied = 0;
  for (const Replacement& replacement : replacements) {
    out.append(*text, copied, replacement.span.begin - copied);
    out += replacement.value;
    copied = replacement.span.end;
  }
  out.append(*text, copied, std::string::npos);
  *text = std::move(out);
  return true;
}

}  // namespace varnel
