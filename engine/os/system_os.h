#pragma once
#include "engine/os/adapter_table.h"
#include "engine/os/clock.h"
#include "engine/os/command_runner.h"
#include "engine/os/device_setup.h"
#include "engine/os/dns_cache.h"
#include "engine/os/filter_engine.h"
#include "engine/os/local_ports.h"
#include "engine/os/log_files.h"
#include "engine/os/network_profiles.h"
#include "engine/os/paths.h"
#include "engine/os/process_launcher.h"
#include "engine/os/registry.h"
#include "engine/os/resolver.h"
#include "engine/os/route_table.h"
#include "engine/os/state_files.h"
#include "engine/os/system_proxy.h"
#include "engine/os/tcp_stream.h"
#include "engine/os/wintun_library.h"

namespace varnel::os {

// The set of OS interfaces an engine works against. Not owning.
struct Os {
  Paths* paths = nullptr;
  LogFiles* log_files = nullptr;
  CommandRunner* commands = nullptr;
  ProcessLauncher* processes = nullptr;
  AdapterTable* adapters = nullptr;
  LocalPorts* local_ports = nullptr;
  RouteTable* routes = nullptr;
  Resolver* resolver = nullptr;
  Clock* clock = nullptr;  // null: real time
  Registry* registry = nullptr;
  DnsCache* dns_cache = nullptr;
  FilterEngine* filters = nullptr;
  WintunLibrary* wintun = nullptr;
  DeviceSetup* devices = nullptr;
  NetworkProfiles* profiles = nullptr;
  StateFiles* state_files = nullptr;
  SystemProxy* system_proxy = nullptr;
  TcpConnector* tcp = nullptr;

  Clock& Time() const { return clock != nullptr ? *clock : SteadyClock(); }
};

// The process-wide set: the real Windows one in the deliverables, the simulated
// machine in host tests. Lives until process exit.
Os& SystemOs();

}  // namespace varnel::os
