/*
 * Parses varnelctl's command line, hands each command to its runner and returns that runner's exit
 * code. Commands are tried in a fixed order: selfcheck, delay, service, the four that reach the
 * running service, then the three offline ones. Anything that matches none of them, or has the
 * wrong argument count, ends in the usage text with exit 2. ReadInput reads configuration files
 * whole into a string before a runner sees them, and every runner gets its platform services from
 * one shared Os object.
 */
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "engine/os/system_os.h"
#include "tools/varnelctl/delay_command.h"
#include "tools/varnelctl/offline_commands.h"
#include "tools/varnelctl/self_check.h"
#include "tools/varnelctl/service_commands.h"
#include "tools/varnelctl/service_install.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

namespace {

constexpr char kUsage[] =
    "usage: varnelctl COMMAND [ARGS]\n"
    "\n"
    "Offline (no service needed; FILE is a configuration, - reads standard input):\n"
    "  tunnel-config FILE   print the configuration a tunnel connect would run Xray with\n"
    "  proxy-config FILE    print the configuration proxy mode would run Xray with\n"
    "  inspect FILE         print what the engines read from the configuration, as JSON\n"
    "\n"
    "Tunnel service (over its pipe; run from the service's folder):\n"
    "  ping                 check that the service answers\n"
    "  status               print running=, tunnel=, up= and down=\n"
    "  start [--proxy-only] FILE\n"
    "                       start a session with the configuration in FILE (starting\n"
    "                       the service first when it is installed and stopped)\n"
    "  stop                 end the session\n"
    "  service install      register tunnel_service.exe from this folder as the\n"
    "                       VarnelTunnel service (elevated prompt)\n"
    "  service uninstall    stop and remove the service; its folders stay\n"
    "\n"
    "Machine:\n"
    "  selfcheck            report the tools, data files and log a tunnel needs\n"
    "  delay --socks PORT URL\n"
    "                       time a HEAD for URL through the local SOCKS port PORT\n"
    "  delay --config FILE URL\n"
    "                       time a HEAD for URL through a temporary Xray started with\n"
    "                       FILE (the server's own delay, whatever runs now)\n"
    "                       Both print the milliseconds, or -1 (then exit 1).\n"
    "\n"
    "Exit codes: 0 done, 1 refused or failed, 2 usage.\n";

// Exit 2 tells a usage error apart from a command that ran and failed, which exits 1.
int Usage() {
  std::cerr << kUsage;
  return 2;
}

// The file's bytes, unchanged; false with a message when it cannot be read.
bool ReadInput(const char* name, std::string* text) {
  std::ostringstream buffer;
  // A lone "-" reads standard input to its end instead of opening a file.
  if (std::strcmp(name, "-") == 0) {
    buffer << std::cin.rdbuf();
  } else {
    std::ifstream in(name, std::ios::binary);
    if (!in) {
      std::cerr << "varnelctl: cannot read " << name << std::endl;
      return false;
    }
    buffer << in.rdbuf();
    // Only a hard read error fails here; an empty file yields empty text and true.
    if (in.bad()) {
      std::cerr << "varnelctl: cannot read " << name << std::endl;
      return false;
    }
  }
  *text = buffer.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Configurations pass through byte for byte: no CRLF translation either way.
  _setmode(_fileno(stdin), _O_BINARY);
  _setmode(_fileno(stdout), _O_BINARY);
#endif
  if (argc < 2) return Usage();
  const std::string command = argv[1];
  varnel::os::Os& system = varnel::os::SystemOs();
  // A selfcheck with extra arguments falls through to the offline check and ends in the usage
  // text.
  if (command == "selfcheck" && argc == 2) return varnel::ctl::RunSelfCheck(system, std::cout);
  if (command == "delay") {
    if (argc != 5) return Usage();
    const std::string option = argv[2];
    if (option == "--socks") {
      const std::string port = argv[3];
      // The length test runs first, so std::stoul only ever sees one to five digits and cannot
      // throw or overflow. "0" and "65536" are refused, while "00080" passes as port 80.
      if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
          std::stoul(port) == 0 || std::stoul(port) > 65535) {
        std::cerr << "varnelctl: --socks wants a port from 1 to 65535" << std::endl;
        return 2;
      }
      return varnel::ctl::DelayThroughSocksCommand(system, static_cast<std::uint16_t>(std::stoul(port)), argv[4],
                                                   std::cout);
    }
    if (option != "--config") return Usage();
    std::string config;
    if (!ReadInput(argv[3], &config)) return 1;
    return varnel::ctl::ServerDelayCommand(system, config, argv[4], std::cout);
  }
  // The service command checks its own arguments; on other platforms it exits 1 rather than 2 once
  // the arguments are valid.
  if (command == "service") {
    if (argc != 3 || (std::strcmp(argv[2], "install") != 0 && std::strcmp(argv[2], "uninstall") != 0)) return Usage();
#ifdef _WIN32
    return std::strcmp(argv[2], "install") == 0 ? varnel::ctl::InstallServiceCommand(std::cout, std::cerr)
                                                : varnel::ctl::UninstallServiceCommand(std::cout, std::cerr);
#else
    std::cerr << "varnelctl: the tunnel service runs on Windows only" << std::endl;
    return 1;
#endif
  }
  const bool online = command == "ping" || command == "status" || command == "stop" || command == "start";
  if (online) {
    bool proxy_only = false;
    const char* file = nullptr;
    // With a single argument, a value starting with "--" is taken as a mistyped option rather than
    // a file name, while "-" for standard input is still accepted.
    if (command == "start") {
      if (argc == 4 && std::strcmp(argv[2], "--proxy-only") == 0) {
        proxy_only = true;
        file = argv[3];
      } else if (argc == 3 && std::strncmp(argv[2], "--", 2) != 0) {
        file = argv[2];
      } else {
        return Usage();
      }
    } else if (argc != 2) {
      return Usage();
    }
#ifndef _WIN32
    std::cerr << "varnelctl: the tunnel service runs on Windows only" << std::endl;
    return 1;
#endif
    if (command == "ping") return varnel::ctl::PingCommand(std::cout, std::cerr);
    if (command == "status") return varnel::ctl::StatusCommand(std::cout, std::cerr);
    if (command == "stop") return varnel::ctl::StopCommand(std::cout, std::cerr);
    // Only start reaches this point, and file was set above.
    std::string config;
    if (!ReadInput(file, &config)) return 1;
    return varnel::ctl::StartCommand(config, proxy_only, std::cout, std::cerr);
  }

  // Anything left must be one of these three commands with exactly one FILE argument.
  const bool offline = command == "tunnel-config" || command == "proxy-config" || command == "inspect";
  if (!offline || argc != 3) return Usage();
  std::string config;
  if (!ReadInput(argv[2], &config)) return 1;
  if (command == "tunnel-config") return varnel::ctl::TunnelConfigCommand(config, std::cout, std::cerr);
  if (command == "inspect") return varnel::ctl::InspectCommand(config, std::cout, std::cerr);
  // Only proxy-config needs local port information; tunnel-config and inspect have already
  // returned.
  if (system.local_ports == nullptr) {
    std::cerr << "varnelctl: local ports cannot be examined on this system" << std::endl;
    return 1;
  }
  return varnel::ctl::ProxyConfigCommand(config, *system.local_ports, std::cout, std::cerr);
}
