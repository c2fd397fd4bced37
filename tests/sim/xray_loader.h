#pragma once
// What Xray's configuration loader accepts: comments (//, #, /* */) outside strings
// are removed, then the text must be strict JSON (no byte-order mark, no trailing
// commas; repeated keys are fine).
#include <nlohmann/json.hpp>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace varnel::sim {

inline std::string StripJsonComments(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '#' || (c == '/' && i + 1 < text.size() && text[i + 1] == '/')) {
      while (i < text.size() && text[i] != '\n') ++i;
      if (i < text.size()) out += '\n';
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const size_t end = text.find("*/", i + 2);
      if (end == std::string::npos) return "\x01unterminated comment";
      i = end + 1;
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Empty when Xray would load the text; else why not.
inline std::string XrayLoadError(const std::string& text) {
  if (text.compare(0, 3, "\xef\xbb\xbf") == 0) return "byte-order mark";
  try {
    const nlohmann::json parsed = nlohmann::json::parse(StripJsonComments(text));
    (void)parsed;
    return std::string();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The document Xray would load, or a discarded value with *error set. A member
// repeated within one object is an error here: Xray's decoder would silently keep
// one of them, so an edit that adds one may not take effect.
inline nlohmann::json ParseXrayConfig(const std::string& text, std::string* error) {
  using Json = nlohmann::json;
  error->clear();
  if (text.compare(0, 3, "\xef\xbb\xbf") == 0) {
    *error = "byte-order mark";
    return Json(Json::value_t::discarded);
  }
  std::vector<std::set<std::string>> keys;
  auto callback = [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (event == Json::parse_event_t::object_end) {
      keys.pop_back();
    } else if (event == Json::parse_event_t::key && !keys.back().insert(parsed.get<std::string>()).second &&
               error->empty()) {
      *error = "repeated member \"" + parsed.get<std::string>() + "\"";
    }
    return true;
  };
  try {
    Json parsed = Json::parse(StripJsonComments(text), callback);
    if (!error->empty()) return Json(Json::value_t::discarded);
    return parsed;
  } catch (const std::exception& e) {
    *error = e.what();
    return Json(Json::value_t::discarded);
  }
}

// The member `name` of `object` as Xray's decoder finds it: an exact match first, else
// one that differs only in case (Go's JSON decoding); null when there is none.
inline const nlohmann::json* XrayMember(const nlohmann::json& object, const std::string& name) {
  if (!object.is_object()) return nullptr;
  const auto exact = object.find(name);
  if (exact != object.end()) return &*exact;
  auto lower = [](std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
  };
  for (const auto& [key, value] : object.items()) {
    if (lower(key) == lower(name)) return &value;
  }
  return nullptr;
}

}  // namespace varnel::sim
