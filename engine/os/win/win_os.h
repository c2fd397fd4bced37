/*
 * Declares the Windows implementations of the os interfaces from system_os.h, one class per
 * service, each overriding its base's methods. SystemOs creates one static instance of each class
 * and passes pointers to them into Os, so every instance is shared process-wide and lives until
 * exit. Bodies sit in per-area files: routes, state files, proxy and loopback TCP among those
 * shown. WinWintunLibrary is the only class here that declares data members.
 */
#pragma once
#include <memory>
#include <shared_mutex>

#include "engine/os/system_os.h"
#include "engine/os/win/win_process.h"

namespace varnel::os::win {

// Folder locations and ownership checks; RunsElevated is answered inline from the current process
// token through ProcessIsElevated.
class WinPaths : public Paths {
 public:
  std::filesystem::path CurrentDirectory() override;
  std::optional<std::filesystem::path> ExecutableDirectory(bool ansi) override;
  std::filesystem::path TempDirectory() override;
  std::filesystem::path ProgramData() override;
  std::filesystem::path LocalAppData() override;
  std::filesystem::path RoamingAppData() override;
  std::filesystem::path ProgramFiles() override;
  bool MakePrivateDirectory(const std::filesystem::path& dir) override;
  bool RunsElevated() override { return ProcessIsElevated(); }
  MachineFolder EnsureMachineFolder(const std::filesystem::path& dir) override;
  bool MachineOwned(const std::filesystem::path& path) override;
};

class WinLogFiles : public LogFiles {
 public:
  void CreateDirectoryOnce(const std::filesystem::path& dir) override;
  std::optional<std::uint64_t> FileSize(const std::filesystem::path& file) override;
  void DeleteFileAt(const std::filesystem::path& file) override;
  void MoveFileTo(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::unique_ptr<AppendStream> OpenAppendShared(const std::filesystem::path& file) override;
};

// Implemented in system_proxy_win.cpp against the LAN connection's WinINet options; a nullopt
// argument to Apply leaves that option out of the call.
class WinSystemProxy : public SystemProxy {
 public:
  std::optional<std::uint32_t> QueryUiFlags() override;
  std::optional<ProxySettings> Query() override;
  bool Apply(std::uint32_t flags, const std::optional<std::string>& server, const std::optional<std::string>& bypass,
             const std::optional<std::string>& auto_config_url) override;
  void NotifyChanged() override;
};

// ConnectLoopback returns null on any failure, otherwise a stream whose sends and receives time
// out after timeout_ms.
class WinTcpConnector : public TcpConnector {
 public:
  std::unique_ptr<TcpStream> ConnectLoopback(std::uint16_t port, std::uint32_t timeout_ms) override;
};

// Implemented in state_files_win.cpp: each method works inside the file's parent folder and opens
// links as themselves; Replace overwrites through a renamed temp file, CreateNew never overwrites,
// and Remove counts a missing file as success.
class WinStateFiles : public StateFiles {
 public:
  std::optional<std::string> Read(const std::filesystem::path& file) override;
  bool Replace(const std::filesystem::path& file, const std::string& text) override;
  bool CreateNew(const std::filesystem::path& file, const std::string& text) override;
  bool Remove(const std::filesystem::path& file) override;
  bool MoveAside(const std::filesystem::path& file, const std::filesystem::path& aside) override;
};

class WinCommandRunner : public CommandRunner {
 public:
  HiddenRunResult RunHidden(const std::string& command_line, std::uint32_t timeout_ms) override;
  bool ReadCommandOutput(const std::string& command_line, std::string* output) override;
};

class WinProcessLauncher : public ProcessLauncher {
 public:
  CapturedRun RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) override;
  Launch Start(const LaunchRequest& request) override;
  std::vector<ProcessEntry> Snapshot() override;
  std::unique_ptr<Process> Open(std::uint32_t id) override;
  std::uint32_t CurrentProcessId() override;
  std::uint64_t CurrentProcessCreationTime() override;
};

class WinAdapterTable : public AdapterTable {
 public:
  AdapterListing QueryAdapters(AdapterQuery query) override;
  bool DeleteUnicastAddress(std::uint64_t luid, std::uint32_t if_index, Ipv4 address) override;
  std::optional<InterfaceMetric> GetInterfaceMetric(std::uint32_t if_index) override;
  bool SetInterfaceMetric(std::uint32_t if_index, const InterfaceMetric& metric) override;
};

// Implemented in route_table_win.cpp; rows from ReadIpv4Routes can be given straight to
// DeleteRoute, and AddRoute always creates its row with the network-management protocol.
class WinRouteTable : public RouteTable {
 public:
  Ipv4Routes ReadIpv4Routes() override;
  bool DeleteRoute(const RouteRow& row) override;
  bool AddRoute(const RouteRow& row) override;
  BestRoute FindBestRoute(Ipv4 destination) override;
  bool HasIpv6DefaultRoute() override;
};

class WinResolver : public Resolver {
 public:
  std::optional<std::vector<std::string>> ResolveIpv4(const std::string& host) override;
};

class WinFilterEngine : public FilterEngine {
 public:
  std::unique_ptr<FilterSession> Open(bool dynamic, std::uint32_t* error) override;
};

class WinDnsCache : public DnsCache {
 public:
  bool FlushResolverCache() override;
};

class WinRegistry : public Registry {
 public:
  std::optional<RegistryValue> ReadValue(const std::string& key, const std::string& name) override;
  bool KeyExists(const std::string& key) override;
  bool WriteValue(const std::string& key, const std::string& name, const RegistryValue& value,
                  bool create_key) override;
  bool DeleteValue(const std::string& key, const std::string& name) override;
  bool DeleteKeyIfEmpty(const std::string& key) override;
  std::vector<std::string> ListSubkeys(const std::string& key) override;
};

}  // namespace varnel::os::win

namespace varnel::os::win {

class WinLocalPorts : public LocalPorts {
 public:
  bool IsLocalPortFree(std::uint16_t port) override;
  std::uint16_t GetFreeLocalPort() override;
};

}  // namespace varnel::os::win

namespace varnel::os::win {

// Loads a library from a given path at run time and opens, creates and closes adapters through it,
// passing adapters around as opaque void* pointers.
class WinWintunLibrary : public WintunLibrary {
 public:
  // The constructor and destructor are defined out of line because module_ owns the incomplete
  // type Module, which unique_ptr can only destroy where Module is complete.
  WinWintunLibrary();
  ~WinWintunLibrary() override;
  Load LoadFrom(const std::filesystem::path& dll) override;
  void Unload() override;
  void* OpenAdapter(const std::string& name, std::uint32_t* error) override;
  void* CreateAdapter(const std::string& name, const std::string& tunnel_type, const Guid& requested,
                      std::uint32_t* error) override;
  void CloseAdapter(void* adapter) override;

 private:
  struct Module;  // the loaded library and its entry points
  std::shared_mutex mutex_;
  std::unique_ptr<Module> module_;
};

class WinDeviceSetup : public DeviceSetup {
 public:
  NetDeviceListing ListNetworkDevices() override;
  DeviceRemovalResult RemoveDevice(const std::string& instance_id) override;
};

class WinNetworkProfiles : public NetworkProfiles {
 public:
  std::optional<std::vector<std::string>> ListNetworkNames() override;
  bool RenameNetwork(const std::string& current, const std::string& renamed) override;
};

}  // namespace varnel::os::win
