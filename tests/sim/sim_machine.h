#pragma once
// A simulated Windows machine for host tests: the OS interfaces the engine calls,
// backed by state that tests set up, fault-inject and inspect.
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "engine/os/posix/state_files_posix.h"
#include "engine/os/posix/tcp_stream_posix.h"
#include "engine/os/system_os.h"
#include "tests/sim/sim_clock.h"
#include "tests/sim/sim_dns_cache.h"
#include "tests/sim/sim_filters.h"
#include "tests/sim/sim_network.h"
#include "tests/sim/sim_registry.h"
#include "tests/sim/sim_system_proxy.h"
#include "tests/sim/sim_wintun.h"

namespace varnel::sim {

class SimPaths : public os::Paths {
 public:
  std::filesystem::path cwd;
  std::optional<std::filesystem::path> exe_dir;  // absent: module name unreadable
  std::filesystem::path temp;
  std::filesystem::path program_data;
  std::filesystem::path local_app_data;
  std::filesystem::path roaming_app_data;
  std::filesystem::path program_files;
  std::vector<bool> exe_dir_queries;  // `ansi` of each ExecutableDirectory call

  std::filesystem::path CurrentDirectory() override { return cwd; }
  std::optional<std::filesystem::path> ExecutableDirectory(bool ansi) override;
  std::filesystem::path TempDirectory() override { return temp; }
  std::filesystem::path ProgramData() override { return program_data; }
  std::filesystem::path LocalAppData() override { return local_app_data; }
  std::filesystem::path RoamingAppData() override { return roaming_app_data; }
  std::filesystem::path ProgramFiles() override { return program_files; }
  // The host's private folder (mode 0700), unless told to refuse as Windows would.
  bool MakePrivateDirectory(const std::filesystem::path& dir) override;
  bool refuse_private_directory = false;
  bool RunsElevated() override { return elevated; }
  // Elevated unless told otherwise: the machine's engine is the service's.
  bool elevated = true;
  // Folders and files as Windows owns them: these were made by an unprivileged user
  // (any user may create folders under ProgramData and the system's temporary folder);
  // every other one is the system's. A folder in `open_acl` lets users write into it.
  MachineFolder EnsureMachineFolder(const std::filesystem::path& dir) override;
  bool MachineOwned(const std::filesystem::path& path) override;
  void MadeByUser(const std::filesystem::path& path);
  std::set<std::filesystem::path> user_owned;
  std::set<std::filesystem::path> open_acl;

 private:
  std::mutex mutex_;
};

// Real files under a test folder; "\n" stays "\n" here (CRLF is checked under Wine).
class SimLogFiles : public os::LogFiles {
 public:
  void CreateDirectoryOnce(const std::filesystem::path& dir) override;
  std::optional<std::uint64_t> FileSize(const std::filesystem::path& file) override;
  void DeleteFileAt(const std::filesystem::path& file) override;
  void MoveFileTo(const std::filesystem::path& from, const std::filesystem::path& to) override;
  std::unique_ptr<os::AppendStream> OpenAppendShared(const std::filesystem::path& file) override;
};

class SimCommandRunner : public os::CommandRunner {
 public:
  using Handler = std::function<os::HiddenRunResult(const std::string& command_line)>;

  // A handler decides first; without one the network interprets the command (every
  // command exits 0 when there is no network either).
  void SetHandler(Handler handler);
  void SetNetwork(SimNetwork* network);
  std::vector<std::string> Commands();  // full command lines, in order
  void SetCommandOutput(const std::string& command_line, const std::string& output);

  os::HiddenRunResult RunHidden(const std::string& command_line, std::uint32_t timeout_ms) override;
  bool ReadCommandOutput(const std::string& command_line, std::string* output) override;

 private:
  std::mutex mutex_;
  Handler handler_;
  SimNetwork* network_ = nullptr;
  std::vector<std::string> commands_;
  std::vector<std::pair<std::string, std::string>> outputs_;
};

// One simulated process. Output written before the process ends is readable from its
// pipes; the pipes end when the process does.
struct SimProcessState {
  std::uint32_t id = 0;
  std::uint32_t parent_id = 0;
  std::string exe_name;
  std::string image_path;  // empty: cannot be queried
  std::string command_line;
  std::filesystem::path working_directory;
  bool capture_output = false;
  bool can_open = true;
  bool alive = true;
  bool pipes_closed = false;  // the reader is gone (its process was killed)
  std::optional<std::uint32_t> exit_code;
  std::uint64_t creation_time = 0;  // 0: the table's next tick when it is added
  bool ends_with_launcher = false;  // in a kill-on-close job its launcher's Process holds
  // Under a write-restricted token: it writes only what any user could.
  bool write_restricted = false;
  std::string stdout_data;
  std::string stderr_data;
};

// What a launch should do.
struct SimLaunchPlan {
  bool fail = false;
  std::uint32_t error = 2;  // ERROR_FILE_NOT_FOUND
  bool stdout_pipe_fails = false;
  bool stderr_pipe_fails = false;
  std::string exe_name;     // default: last component of the first token
  std::string stdout_data;
  std::string stderr_data;
  std::optional<std::uint32_t> exits_with;  // ends at once with this code
};

class SimProcessLauncher : public os::ProcessLauncher {
 public:
  using Handler = std::function<os::CapturedRun(const std::string& command_line, std::uint32_t timeout_ms)>;
  using LaunchHandler = std::function<SimLaunchPlan(const os::LaunchRequest& request)>;
  SimProcessLauncher();
  ~SimProcessLauncher() override;
  void SetCapturedHandler(Handler handler);
  void SetLaunchHandler(LaunchHandler handler);
  // Told of every process Start created, with its id.
  using LaunchObserver = std::function<void(const os::LaunchRequest& request, std::uint32_t id)>;
  void SetLaunchObserver(LaunchObserver observer);
  // Told of every process that ends, with its id, as it ends (under the table's lock:
  // the observer must not reach back into the process table).
  using ExitObserver = std::function<void(std::uint32_t id)>;
  void SetExitObserver(ExitObserver observer);
  // Waits for a process's end time out on `clock` (real time while null).
  void SetClock(SimClock* clock);
  std::vector<std::string> Commands();  // RunCaptured and Start lines, in order

  // The process table. A state with an id takes that id (a reused one, say); else
  // the next free one. Returns the id.
  std::uint32_t AddProcess(SimProcessState state);
  // A creation time later than every process's so far.
  std::uint64_t NextCreationTime();
  void EndProcess(std::uint32_t id, std::uint32_t exit_code);
  // The machine restarts: every process ends and the table is empty.
  void Reboot();
  // Closes the read ends of the process's output pipes: reads end at once.
  void ClosePipes(std::uint32_t id);
  std::optional<SimProcessState> FindProcess(std::uint32_t id);
  std::vector<SimProcessState> Processes();

  os::CapturedRun RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) override;
  os::Launch Start(const os::LaunchRequest& request) override;
  std::vector<os::ProcessEntry> Snapshot() override;
  std::unique_ptr<os::Process> Open(std::uint32_t id) override;
  std::uint32_t CurrentProcessId() override { return self_id; }
  std::uint64_t CurrentProcessCreationTime() override { return self_creation_time; }

  std::uint32_t self_id = 1;  // the engine's own process
  std::uint64_t self_creation_time = 1;

  struct Table;  // shared with the process and pipe objects it hands out

 private:
  std::shared_ptr<Table> table_;
};

// Ports count as taken while listed in `busy`; the system's pick is `next_free`.
class SimLocalPorts : public os::LocalPorts {
 public:
  void SetBusy(std::vector<std::uint16_t> ports);
  void SetNextFree(std::uint16_t port);
  bool IsLocalPortFree(std::uint16_t port) override;
  std::uint16_t GetFreeLocalPort() override;

 private:
  std::mutex mutex_;
  std::vector<std::uint16_t> busy_;
  std::uint16_t next_free_ = 50000;
};

struct SimMachine {
  SimPaths paths;
  SimLogFiles log_files;
  SimCommandRunner commands;
  SimProcessLauncher processes;
  SimNetwork network;
  SimLocalPorts local_ports;
  SimRegistry registry{&network};
  SimDnsCache dns_cache;
  SimFilterEngine filters;
  SimWintun wintun{&network};
  SimDeviceSetup devices;
  SimNetworkProfiles profiles;
  os::posix::PosixStateFiles state_files;
  SimSystemProxy system_proxy;
  os::posix::PosixTcpConnector tcp;
  os::Os os{&paths,   &log_files, &commands, &processes, &network,   &local_ports, &network,  &network,
            nullptr,  &registry,  &dns_cache, &filters,  &wintun,    &devices,     &profiles,
            &state_files, &system_proxy, &tcp};

  SimMachine() { commands.SetNetwork(&network); }
  // The machine restarts (see SimNetwork::Reboot); files, the registry, the firewall
  // rules and the persistent filters stay.
  void Reboot(const std::map<std::string, std::uint32_t>& new_indexes) {
    processes.Reboot();
    network.Reboot(new_indexes);
  }
  // The engine's clock, and the one the machine's own timed waits run on.
  void UseClock(SimClock* clock) {
    os.clock = clock;
    network.SetClock(clock);
    processes.SetClock(clock);
  }
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;
};

// The machine behind os::SystemOs() in host builds.
SimMachine& SystemMachine();

}  // namespace varnel::sim
