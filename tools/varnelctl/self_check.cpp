/*
 * Checks the machine for what a tunnel connect uses and prints one line for each item. Each
 * required result is folded into a single pass/fail flag, which picks the exit code. The program
 * paths come from a VpnService built on the shared Os object. The core's version line, read by
 * running the core, also decides through CoreAcceptsProcessRules whether blocked-apps rules can
 * work.
 */
#include "tools/varnelctl/self_check.h"

#include <algorithm>
#include <system_error>

#include "engine/support/asset_search.h"
#include "engine/support/command_exec.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/vpn_service.h"

namespace fs = std::filesystem;

namespace varnel::ctl {
namespace {


// "Xray 26.1.13 (...)" as three numbers; false when the line has no such version.
bool ParseCoreVersion(const std::string& line, int* version) {
  // Parsing starts at the first digit anywhere in the line, and each digit run stops once its
  // value reaches 100000. A longer first or second number therefore leaves a digit where a dot is
  // expected, and parsing fails, for example on "1234567.1.1".
  size_t pos = line.find_first_of("0123456789");
  for (int i = 0; i < 3; ++i) {
    if (pos >= line.size() || line[pos] < '0' || line[pos] > '9') return false;
    int value = 0;
    while (pos < line.size() && line[pos] >= '0' && line[pos] <= '9' && value < 100000) {
      value = value * 10 + (line[pos++] - '0');
    }
    version[i] = value;
    if (i < 2) {
      if (pos >= line.size() || line[pos] != '.') return false;
      ++pos;
    }
  }
  return true;
}

bool Report(std::ostream& out, const char* what, const fs::path& path) {
  out << "  " << what << ": " << (path.empty() ? "not found" : QuotedPath(path)) << "\n";
  return !path.empty();
}

}  // namespace

std::optional<bool> CoreAcceptsProcessRules(const std::string& version_line) {
  static const int kSince[3] = {26, 1, 13};
  int numbers[3] = {0, 0, 0};
  if (!ParseCoreVersion(version_line, numbers)) return std::nullopt;
  // True when the parsed version is not lexicographically below 26.1.13. For example, 26.1.9
  // compares below it and gives false, while 26.2.0 gives true.
  return !std::lexicographical_compare(numbers, numbers + 3, kSince, kSince + 3);
}

int RunSelfCheck(os::Os& system, std::ostream& out) {
  if (system.paths == nullptr || system.commands == nullptr || system.processes == nullptr) {
    out << "varnelctl self-check: only available on Windows\n";
    return 1;
  }
  bool ok = true;
  out << "varnelctl self-check\n";
  out << "  current directory: " << QuotedPath(system.paths->CurrentDirectory()) << "\n";

  VpnService tunnel(system);
  ok &= Report(out, "xray.exe", tunnel.xray_path());
  ok &= Report(out, "tun2socks.exe", tunnel.tun2socks_path());
  ok &= Report(out, "wintun.dll", FindWintunLibrary(*system.paths));
  // The data files are looked for beside the core's executable, and they and the version are
  // checked only when the core was found.
  if (!tunnel.xray_path().empty()) {
    const fs::path assets = tunnel.xray_path().parent_path();
    for (const char* data : {"geoip.dat", "geosite.dat"}) {
      std::error_code ec;
      const bool present = fs::exists(assets / data, ec);
      out << "  " << data << ": " << (present ? "present" : "missing") << "\n";
      ok &= present;
    }
    std::string version;
    const bool finished = tunnel.RunXrayCaptured("version", &version);
    const std::string first_line = version.substr(0, version.find_first_of("\r\n"));
    // A run that did not finish, or a version the parser cannot read, is only reported and never
    // clears ok.
    out << "  xray version: " << (first_line.empty() ? "no answer" : first_line)
        << (finished ? "" : " (did not finish in time)") << "\n";
    // Blocked applications become routing rules on the "process" field.
    if (const std::optional<bool> supported = CoreAcceptsProcessRules(first_line)) {
      out << "  blocked-apps rules: "
          << (*supported ? "supported" : "need Xray 26.1.13 or newer; this core refuses a configuration with blocked apps")
          << "\n";
    }
  }

  // The command interpreter check runs whether or not the tools were found.
  const bool shell = RunHiddenCommand(*system.commands, "ver", 5000, true);
  out << "  command interpreter: " << (shell ? "ok" : "failed") << "\n";
  ok &= shell;

  // Unlike the offline commands, this writes to the shared tunnel log. The log path printed next
  // is built from ProgramData and is not checked for existence.
  TunnelLog("varnelctl: self-check " + std::string(ok ? "passed" : "found problems"));
  out << "  log file: "
      << QuotedPath(system.paths->ProgramData() / "Varnel" / "logs" / "tunnel.log") << "\n";
  out << (ok ? "self-check passed\n" : "self-check found problems\n");
  return ok ? 0 : 1;
}

}  // namespace varnel::ctl
