#pragma once
// The files Xray itself creates for a configuration it runs: the access and error logs
// it is told to write ("none" and "" write none), and each Unix-socket inbound, whose
// "listen" is a file path ("/run/x.sock"; "@name" is abstract and makes no file).
// Paths are read as Windows reads them: "C:\x" and "/x" from the system drive, anything
// else from Xray's working folder. Xray fails to start when it may not create one.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/sim/xray_loader.h"

namespace varnel::sim {

// `drive` stands for C:\ of the machine; nothing outside it is ever named.
inline std::vector<std::filesystem::path> XrayCreatedFiles(const std::string& text, const std::filesystem::path& drive,
                                                           const std::filesystem::path& working_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::string error;
  const nlohmann::json config = ParseXrayConfig(text, &error);
  if (!config.is_object()) return files;
  auto add = [&](std::string name) {
    for (char& c : name) c = c == '\\' ? '/' : c;
    fs::path base = working_dir;
    if (name.size() >= 2 && name[1] == ':') {
      name = name.substr(2);
      base = drive;
    }
    if (!name.empty() && name[0] == '/') base = drive;
    const fs::path full = (base / fs::path(name).relative_path()).lexically_normal();
    const std::string root = drive.lexically_normal().string();
    if (full.string().compare(0, root.size(), root) == 0) files.push_back(full);
  };
  if (const nlohmann::json* log = XrayMember(config, "log")) {
    for (const char* member : {"access", "error"}) {
      const nlohmann::json* path = XrayMember(*log, member);
      if (path != nullptr && path->is_string() && !path->get<std::string>().empty() && path->get<std::string>() != "none") {
        add(path->get<std::string>());
      }
    }
  }
  if (const nlohmann::json* inbounds = XrayMember(config, "inbounds"); inbounds != nullptr && inbounds->is_array()) {
    for (const nlohmann::json& inbound : *inbounds) {
      const nlohmann::json* listen = XrayMember(inbound, "listen");
      if (listen == nullptr || !listen->is_string()) continue;
      const std::string address = listen->get<std::string>();
      if (!address.empty() && (address[0] == '/' || (address.size() > 2 && address[1] == ':'))) add(address);
    }
  }
  return files;
}

}  // namespace varnel::sim
