/*
 * Builds the process-wide Os from one function-local static Windows implementation per service.
 * C++ initialises them once, on the first call, and they live until exit, so the pointers handed
 * to Os stay valid.
 */
#include "engine/os/win/win_os.h"

namespace varnel::os {

Os& SystemOs() {
  static win::WinPaths paths;
  static win::WinLogFiles log_files;
  static win::WinCommandRunner commands;
  static win::WinProcessLauncher processes;
  static win::WinAdapterTable adapters;
  static win::WinLocalPorts local_ports;
  static win::WinRouteTable routes;
  static win::WinResolver resolver;
  static win::WinRegistry registry;
  static win::WinDnsCache dns_cache;
  static win::WinFilterEngine filters;
  static win::WinWintunLibrary wintun;
  static win::WinDeviceSetup devices;
  static win::WinNetworkProfiles profiles;
  static win::WinStateFiles state_files;
  static win::WinSystemProxy system_proxy;
  static win::WinTcpConnector tcp;
  // Arguments are positional, one per service slot; the clock slot is given nullptr.
  static Os system{&paths,    &log_files,        &commands, &processes, &adapters, &local_ports,
                   &routes,   &resolver,         /*clock=*/nullptr,     &registry, &dns_cache,
                   &filters,  &wintun,           &devices,  &profiles,
                   &state_files, &system_proxy, &tcp};
  return system;
}

}  // namespace varnel::os
