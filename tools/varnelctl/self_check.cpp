#include "tools/varnelctl/self_check.h"

#include <system_error>

#include "engine/support/asset_search.h"
#include "engine/support/command_exec.h"
#include "engine/support/string_util.h"
#include "engine/support/tunnel_log.h"
#include "engine/tunnel/vpn_service.h"

namespace fs = std::filesystem;

namespace varnel::ctl {
namespace {

bool Report(std::ostream& out, const char* what, const fs::path& path) {
  out << "  " << what << ": " << (path.empty() ? "not found" : QuotedPath(path)) << "\n";
  return !path.empty();
}

}  // namespace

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
    out << "  xray version: " << (first_line.empty() ? "no answer" : first_line)
        << (finished ? "" : " (did not finish in time)") << "\n";
  }

  const bool shell = RunHiddenCommand(*system.commands, "ver", 5000, true);
  out << "  command interpreter: " << (shell ? "ok" : "failed") << "\n";
  ok &= shell;

  TunnelLog("varnelctl: self-check " + std::string(ok ? "passed" : "found problems"));
  out << "  log file: "
      << QuotedPath(system.paths->ProgramData() / "Varnel" / "logs" / "tunnel.log") << "\n";
  out << (ok ? "self-check passed\n" : "self-check found problems\n");
  return ok ? 0 : 1;
}

}  // namespace varnel::ctl
