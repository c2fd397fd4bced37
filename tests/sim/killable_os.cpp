/*
 * Wraps each system interface the engine uses so that one simulated process can be killed mid-run.
 * Every wrapper shares one Gate: calls that would change the machine first pass Gate::Change,
 * which records their kind, may fire a planned crash point, and refuses them once the process is
 * dead, while reads go straight to the machine. The Gate also lists the filter sessions, adapter
 * handles and child ids the process acquired, and Kill empties or walks those lists to close what
 * the system closes for a dead process. KillableOs points its own os::Os copy at the wrappers.
 */
#include "tests/sim/killable_os.h"

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <mutex>
#include <vector>

#include "engine/tunnel/wintun_holder.h"

namespace varnel::sim {

// A filter session the process holds; emptied when the process dies.
struct SessionSlot {
  // Guards inner while a GateSession call uses it and while Kill or the session's destructor
  // resets it.
  std::mutex mutex;
  std::unique_ptr<os::FilterSession> inner;
};

// Shared through shared_ptr by every wrapper, every GateSession and KillableOs, so a handle the
// engine still holds keeps it alive.
struct KillableOs::Gate {
  Gate(SimMachine& m, std::uint32_t id, std::uint64_t creation) : machine(m), pid(id), created(creation) {}
  SimMachine& machine;
  const std::uint32_t pid;
  const std::uint64_t created;
  // Set once by Kill; every wrapper checks it, directly or through Change, before reaching the
  // machine.
  std::atomic<bool> dead{false};
  // Guards sessions, adapters and children; the change list and crash point have changes_mutex
  // instead.
  std::mutex mutex;
  // Each call that would change the machine, by kind, in order; the `crash_before`th
  // (from 1; 0: none) is where the process dies instead.
  std::mutex changes_mutex;
  std::vector<std::string> changes;
  std::uint64_t crash_before = 0;
  std::function<void()> on_crash_point;
  // The thread that died at a crash point: it may be inside the Wintun holder then.
  std::atomic<std::thread::id> crash_point_thread{};
  // Counts a change about to happen; true when the process is dead by then, and the
  // change must not happen.
  bool Change(const char* kind) {
    // Once dead, the call is neither recorded nor allowed, so Changes lists only what the live
    // process asked for.
    if (dead) return true;
    std::uint64_t n = 0;
    std::function<void()> crash;
    {
      std::lock_guard<std::mutex> lock(changes_mutex);
      changes.push_back(kind);
      n = changes.size();
      // crash_before is 0 when unset and n is at least 1 here, so nothing fires then; with
      // crash_before 3, the third change of any kind runs the crash.
      if (n == crash_before) crash = on_crash_point;
    }
    // The callback runs outside changes_mutex, so it can call Kill, SetCrashPoint or Changes
    // without locking that mutex twice.
    if (crash) {
      // Stored before the callback, so a Kill it makes on this thread sees this thread as the
      // crash-point thread.
      crash_point_thread = std::this_thread::get_id();
      crash();
    }
    // Read after any crash: a callback that killed makes this change refused; one that did not
    // lets it go ahead.
    return dead;
  }
  // Shared with each GateSession so Kill can empty a session the engine still holds.
  std::vector<std::shared_ptr<SessionSlot>> sessions;
  // Handles from OpenAdapter and CreateAdapter still open; CloseAdapter and Kill take them out.
  std::vector<void*> adapters;
  // Ids of every process Start launched; never pruned, so Kill looks at each, exited or not.
  std::vector<std::uint32_t> children;
};

namespace {

using Gate = KillableOs::Gate;
constexpr std::uint32_t kGone = 0x8032000Du;  // the engine's session is closed

class GateCommands : public os::CommandRunner {
 public:
  explicit GateCommands(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  os::HiddenRunResult RunHidden(const std::string& command_line, std::uint32_t timeout_ms) override {
    // A refused command returns a default-constructed result without reaching the machine's
    // runner.
    if (gate_->Change("command")) return os::HiddenRunResult{};
    return gate_->machine.commands.RunHidden(command_line, timeout_ms);
  }
  bool ReadCommandOutput(const std::string& command_line, std::string* output) override {
    // Reading output is not counted as a change, only refused once dead.
    return !gate_->dead && gate_->machine.commands.ReadCommandOutput(command_line, output);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateProcess : public os::Process {
 public:
  GateProcess(std::shared_ptr<Gate> gate, std::unique_ptr<os::Process> inner)
      : gate_(std::move(gate)), inner_(std::move(inner)) {}
  std::uint32_t Id() const override { return inner_->Id(); }
  // Once the gate is dead, every process reached through this wrapper reports not alive.
  bool IsAlive() override { return !gate_->dead && inner_->IsAlive(); }
  void Terminate(std::uint32_t exit_code) override {
    // Counted as a change; when refused, the process keeps running.
    if (!gate_->Change("process end")) inner_->Terminate(exit_code);
  }
  bool WaitForExit(std::uint32_t timeout_ms) override {
    // A dead process waits for nothing; a wait under way ends within a slice.
    for (;;) {
      if (gate_->dead) return true;
      // Slices of at most 20 ms let a Kill end the wait soon: a 50 ms timeout waits 20, 20 and 10
      // ms, then returns false; a 0 timeout makes one 0 ms wait.
      const std::uint32_t slice = std::min<std::uint32_t>(timeout_ms, 20);
      if (inner_->WaitForExit(slice)) return true;
      // UINT32_MAX is taken as no limit and never decremented, so only an exit or a kill ends the
      // loop.
      if (timeout_ms != UINT32_MAX) {
        timeout_ms -= slice;
        if (timeout_ms == 0) return false;
      }
    }
  }
  std::optional<std::uint32_t> ExitCode() override { return inner_->ExitCode(); }
  std::optional<std::string> ImagePath() override { return inner_->ImagePath(); }

 private:
  std::shared_ptr<Gate> gate_;
  std::unique_ptr<os::Process> inner_;
};

class GateProcesses : public os::ProcessLauncher {
 public:
  explicit GateProcesses(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  os::CapturedRun RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) override {
    // A query (Xray's statistics, its version): it changes nothing.
    if (gate_->dead) return os::CapturedRun{};
    return gate_->machine.processes.RunCaptured(command_line, timeout_ms);
  }
  os::Launch Start(const os::LaunchRequest& request) override {
    // A refused start returns an empty Launch, with no process.
    if (gate_->Change("process start")) return os::Launch{};
    os::Launch launch = gate_->machine.processes.Start(request);
    if (launch.process) {
      {
        std::lock_guard<std::mutex> lock(gate_->mutex);
        // Recorded so Kill can close this child's pipes later; a failed launch records nothing.
        gate_->children.push_back(launch.process->Id());
      }
      launch.process = std::make_unique<GateProcess>(gate_, std::move(launch.process));
    }
    return launch;
  }
  // Listing processes stays available after death.
  std::vector<os::ProcessEntry> Snapshot() override { return gate_->machine.processes.Snapshot(); }
  std::unique_ptr<os::Process> Open(std::uint32_t id) override {
    if (gate_->dead) return nullptr;
    std::unique_ptr<os::Process> inner = gate_->machine.processes.Open(id);
    // Opened processes are wrapped but not added to children, so Kill leaves them alone.
    if (!inner) return nullptr;
    return std::make_unique<GateProcess>(gate_, std::move(inner));
  }
  std::uint32_t CurrentProcessId() override { return gate_->pid; }
  std::uint64_t CurrentProcessCreationTime() override { return gate_->created; }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateAdapters : public os::AdapterTable {
 public:
  explicit GateAdapters(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  os::AdapterListing QueryAdapters(os::AdapterQuery query) override {
    return gate_->machine.network.QueryAdapters(query);
  }
  bool DeleteUnicastAddress(std::uint64_t luid, std::uint32_t if_index, os::Ipv4 address) override {
    // Short-circuit: when Change reports the process dead, the machine is not reached and false is
    // returned.
    return !gate_->Change("address delete") && gate_->machine.network.DeleteUnicastAddress(luid, if_index, address);
  }
  std::optional<os::InterfaceMetric> GetInterfaceMetric(std::uint32_t if_index) override {
    return gate_->machine.network.GetInterfaceMetric(if_index);
  }
  bool SetInterfaceMetric(std::uint32_t if_index, const os::InterfaceMetric& metric) override {
    return !gate_->Change("interface metric") && gate_->machine.network.SetInterfaceMetric(if_index, metric);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateRoutes : public os::RouteTable {
 public:
  explicit GateRoutes(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  os::Ipv4Routes ReadIpv4Routes() override { return gate_->machine.network.ReadIpv4Routes(); }
  bool DeleteRoute(const os::RouteRow& row) override {
    return !gate_->Change("route delete") && gate_->machine.network.DeleteRoute(row);
  }
  bool AddRoute(const os::RouteRow& row) override {
    return !gate_->Change("route add") && gate_->machine.network.AddRoute(row);
  }
  os::BestRoute FindBestRoute(os::Ipv4 destination) override {
    return gate_->machine.network.FindBestRoute(destination);
  }
  bool HasIpv6DefaultRoute() override { return gate_->machine.network.HasIpv6DefaultRoute(); }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateRegistry : public os::Registry {
 public:
  explicit GateRegistry(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::optional<os::RegistryValue> ReadValue(const std::string& key, const std::string& name) override {
    return gate_->machine.registry.ReadValue(key, name);
  }
  bool KeyExists(const std::string& key) override { return gate_->machine.registry.KeyExists(key); }
  bool WriteValue(const std::string& key, const std::string& name, const os::RegistryValue& value,
                  bool create_key) override {
    return !gate_->Change("registry write") && gate_->machine.registry.WriteValue(key, name, value, create_key);
  }
  bool DeleteValue(const std::string& key, const std::string& name) override {
    return !gate_->Change("registry delete") && gate_->machine.registry.DeleteValue(key, name);
  }
  bool DeleteKeyIfEmpty(const std::string& key) override {
    // Shares the "registry delete" kind with DeleteValue, so Changes does not tell them apart.
    return !gate_->Change("registry delete") && gate_->machine.registry.DeleteKeyIfEmpty(key);
  }
  std::vector<std::string> ListSubkeys(const std::string& key) override {
    return gate_->machine.registry.ListSubkeys(key);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateSession : public os::FilterSession {
 public:
  GateSession(std::shared_ptr<Gate> gate, std::shared_ptr<SessionSlot> slot)
      : gate_(std::move(gate)), slot_(std::move(slot)) {}
  // Resetting a slot Kill already emptied does nothing; otherwise this closes the machine session
  // when the engine drops its handle.
  ~GateSession() override {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    slot_->inner.reset();
  }
  std::uint32_t BeginTransaction() override { return Call([](os::FilterSession& s) { return s.BeginTransaction(); }); }
  std::uint32_t CommitTransaction() override {
    return Call([](os::FilterSession& s) { return s.CommitTransaction(); });
  }
  std::uint32_t AbortTransaction() override { return Call([](os::FilterSession& s) { return s.AbortTransaction(); }); }
  std::uint32_t AddProvider(const os::Guid& key, const std::string& name) override {
    return Call([&](os::FilterSession& s) { return s.AddProvider(key, name); });
  }
  std::uint32_t AddSublayer(const os::Guid& key, const std::string& name, std::uint16_t weight) override {
    return Call([&](os::FilterSession& s) { return s.AddSublayer(key, name, weight); });
  }
  std::uint32_t AddFilter(const os::FilterSpec& filter, std::uint64_t* id) override {
    return Call([&](os::FilterSession& s) { return s.AddFilter(filter, id); });
  }
  std::uint32_t DeleteFilter(std::uint64_t id) override {
    return Call([&](os::FilterSession& s) { return s.DeleteFilter(id); });
  }
  std::uint32_t DeleteSublayer(const os::Guid& key) override {
    return Call([&](os::FilterSession& s) { return s.DeleteSublayer(key); });
  }
  std::uint32_t DeleteProvider(const os::Guid& key) override {
    return Call([&](os::FilterSession& s) { return s.DeleteProvider(key); });
  }
  std::vector<std::uint64_t> ListFilters(const os::Guid& sublayer) override {
    std::lock_guard<std::mutex> lock(slot_->mutex);
    // Listing is not counted as a change; an emptied slot yields no filters.
    return slot_->inner ? slot_->inner->ListFilters(sublayer) : std::vector<std::uint64_t>{};
  }

 private:
  template <typename F>
  std::uint32_t Call(F f) {
    // Change runs before the slot lock is taken: a crash point's callback may Kill, which locks
    // every slot's mutex.
    if (gate_->Change("filter change")) return kGone;
    std::lock_guard<std::mutex> lock(slot_->mutex);
    // kGone comes back both when refused and when the slot was emptied, so the engine sees one
    // closed-session code.
    return slot_->inner ? f(*slot_->inner) : kGone;
  }
  std::shared_ptr<Gate> gate_;
  std::shared_ptr<SessionSlot> slot_;
};

class GateFilters : public os::FilterEngine {
 public:
  explicit GateFilters(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::unique_ptr<os::FilterSession> Open(bool dynamic, std::uint32_t* error) override {
    // When refused, the call reports kGone through error and returns no session.
    if (gate_->Change("filter session")) {
      *error = kGone;
      return nullptr;
    }
    auto slot = std::make_shared<SessionSlot>();
    // If the machine fails, its own error stays in error and the unregistered slot is dropped on
    // return.
    slot->inner = gate_->machine.filters.Open(dynamic, error);
    if (!slot->inner) return nullptr;
    std::lock_guard<std::mutex> lock(gate_->mutex);
    // Only a session actually opened is registered, so Kill closes exactly those.
    gate_->sessions.push_back(slot);
    return std::make_unique<GateSession>(gate_, slot);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateWintun : public os::WintunLibrary {
 public:
  explicit GateWintun(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  Load LoadFrom(const std::filesystem::path& dll) override {
    // Loading is refused once dead but not counted as a change.
    if (gate_->dead) return Load{};
    return gate_->machine.wintun.LoadFrom(dll);
  }
  void Unload() override {}
  void* OpenAdapter(const std::string& name, std::uint32_t* error) override {
    if (gate_->Change("adapter open")) return nullptr;
    // Keep records the handle so CloseAdapter or Kill can close it.
    return Keep(gate_->machine.wintun.OpenAdapter(name, error));
  }
  void* CreateAdapter(const std::string& name, const std::string& tunnel_type, const os::Guid& requested,
                      std::uint32_t* error) override {
    if (gate_->Change("adapter create")) return nullptr;
    return Keep(gate_->machine.wintun.CreateAdapter(name, tunnel_type, requested, error));
  }
  void CloseAdapter(void* adapter) override {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    // Only handles still listed are closed on the machine, so a handle Kill already closed is not
    // closed twice.
    auto it = std::find(gate_->adapters.begin(), gate_->adapters.end(), adapter);
    if (it == gate_->adapters.end()) return;  // closed with the process
    gate_->adapters.erase(it);
    gate_->machine.wintun.CloseAdapter(adapter);
  }

 private:
  void* Keep(void* adapter) {
    // A failed open or create leaves nothing to record.
    if (adapter == nullptr) return nullptr;
    std::lock_guard<std::mutex> lock(gate_->mutex);
    gate_->adapters.push_back(adapter);
    return adapter;
  }
  std::shared_ptr<Gate> gate_;
};

class GateDevices : public os::DeviceSetup {
 public:
  explicit GateDevices(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  os::NetDeviceListing ListNetworkDevices() override { return gate_->machine.devices.ListNetworkDevices(); }
  os::DeviceRemovalResult RemoveDevice(const std::string& instance_id) override {
    // A refused removal yields a default-constructed result.
    if (gate_->Change("device remove")) return os::DeviceRemovalResult{};
    return gate_->machine.devices.RemoveDevice(instance_id);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateProfiles : public os::NetworkProfiles {
 public:
  explicit GateProfiles(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::optional<std::vector<std::string>> ListNetworkNames() override {
    return gate_->machine.profiles.ListNetworkNames();
  }
  bool RenameNetwork(const std::string& current, const std::string& renamed) override {
    return !gate_->Change("profile rename") && gate_->machine.profiles.RenameNetwork(current, renamed);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateDnsCache : public os::DnsCache {
 public:
  explicit GateDnsCache(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  // Flushing is refused once dead but not counted as a change.
  bool FlushResolverCache() override { return !gate_->dead && gate_->machine.dns_cache.FlushResolverCache(); }

 private:
  std::shared_ptr<Gate> gate_;
};

class GateStateFiles : public os::StateFiles {
 public:
  explicit GateStateFiles(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {}
  std::optional<std::string> Read(const std::filesystem::path& file) override {
    return gate_->machine.state_files.Read(file);
  }
  bool Replace(const std::filesystem::path& file, const std::string& text) override {
    // Replace and CreateNew share the "file write" kind.
    return !gate_->Change("file write") && gate_->machine.state_files.Replace(file, text);
  }
  bool CreateNew(const std::filesystem::path& file, const std::string& text) override {
    return !gate_->Change("file write") && gate_->machine.state_files.CreateNew(file, text);
  }
  bool Remove(const std::filesystem::path& file) override {
    return !gate_->Change("file remove") && gate_->machine.state_files.Remove(file);
  }
  bool MoveAside(const std::filesystem::path& file, const std::filesystem::path& aside) override {
    return !gate_->Change("file move") && gate_->machine.state_files.MoveAside(file, aside);
  }

 private:
  std::shared_ptr<Gate> gate_;
};

}  // namespace

// The wrappers a KillableOs hands out, kept alive with it.
struct KillableOs::Wrappers {
  // Each wrapper holds its own shared_ptr to the gate; os_ points into this object, so those
  // pointers are valid only while the KillableOs lives.
  explicit Wrappers(const std::shared_ptr<Gate>& gate)
      : commands(gate), processes(gate), adapters(gate), routes(gate), registry(gate), filters(gate),
        wintun(gate), devices(gate), profiles(gate), dns_cache(gate), state_files(gate) {}
  GateCommands commands;
  GateProcesses processes;
  GateAdapters adapters;
  GateRoutes routes;
  GateRegistry registry;
  GateFilters filters;
  GateWintun wintun;
  GateDevices devices;
  GateProfiles profiles;
  GateDnsCache dns_cache;
  GateStateFiles state_files;
};


// A creation_time of 0 takes the machine's NextCreationTime; gate_ is built before wrappers_,
// which needs it, following member order.
KillableOs::KillableOs(SimMachine& machine, std::uint32_t pid, std::uint64_t creation_time)
    : gate_(std::make_shared<Gate>(machine, pid,
                                   creation_time != 0 ? creation_time : machine.processes.NextCreationTime())), wrappers_(std::make_unique<Wrappers>(gate_)), os_(machine.os) {
  // os_ starts as a copy of machine.os; these assignments swap in the wrappers, and members not
  // set here keep the copied values.
  os_.commands = &wrappers_->commands;
  os_.processes = &wrappers_->processes;
  os_.adapters = &wrappers_->adapters;
  os_.routes = &wrappers_->routes;
  os_.registry = &wrappers_->registry;
  os_.filters = &wrappers_->filters;
  os_.wintun = &wrappers_->wintun;
  os_.devices = &wrappers_->devices;
  os_.profiles = &wrappers_->profiles;
  os_.dns_cache = &wrappers_->dns_cache;
  os_.state_files = &wrappers_->state_files;
}

KillableOs::~KillableOs() {
  // Kill does nothing if the process was already killed.
  Kill();
  // Runs even after Kill, covering a Kill on the crash-point thread that skipped Forget.
  WintunHolder::Instance().Forget(&wrappers_->wintun);
}

bool KillableOs::killed() const { return gate_->dead.load(); }

void KillableOs::SetCrashPoint(std::uint64_t nth_change, std::function<void()> crash) {
  std::lock_guard<std::mutex> lock(gate_->changes_mutex);
  gate_->crash_before = nth_change;
  gate_->on_crash_point = std::move(crash);
}

// Returns a copy taken under the lock, so later changes do not alter it.
std::vector<std::string> KillableOs::Changes() {
  std::lock_guard<std::mutex> lock(gate_->changes_mutex);
  return gate_->changes;
}

void KillableOs::Kill() {
  // exchange lets only the first call proceed; wrappers see dead from here on, before anything is
  // closed.
  if (gate_->dead.exchange(true)) return;
  std::vector<std::shared_ptr<SessionSlot>> sessions;
  std::vector<void*> adapters;
  std::vector<std::uint32_t> children;
  {
    std::lock_guard<std::mutex> lock(gate_->mutex);
    // Sessions and adapters are moved out so a later CloseAdapter finds nothing to close twice;
    // children are only copied and stay listed.
    sessions.swap(gate_->sessions);
    adapters.swap(gate_->adapters);
    children = gate_->children;
  }
  // The gate mutex is released by now; each slot lock waits for a GateSession call in progress
  // before the machine session is dropped.
  for (const std::shared_ptr<SessionSlot>& slot : sessions) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->inner.reset();
  }
  for (void* adapter : adapters) gate_->machine.wintun.CloseAdapter(adapter);
  for (std::uint32_t id : children) {
    gate_->machine.processes.ClosePipes(id);
    // Its kill-on-close jobs close with it, and their children end.
    const std::optional<SimProcessState> child = gate_->machine.processes.FindProcess(id);
    // Only a child still alive and marked ends_with_launcher is ended, with exit code 1; others
    // keep running with their pipes closed.
    if (child && child->alive && child->ends_with_launcher) gate_->machine.processes.EndProcess(id, 1);
  }
  // What the process held of the library is gone with it. A death at a crash point may
  // come inside the holder, on that thread: the holder learns it when this goes.
  if (gate_->crash_point_thread.load() != std::this_thread::get_id()) WintunHolder::Instance().Forget(&wrappers_->wintun);
}

}  // namespace varnel::sim
