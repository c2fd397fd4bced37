/*
 * Simulates process creation for tests. Start and RunCaptured record each command line and defer
 * to installed handlers, and Start turns the handler's plan into an entry in a table that the
 * launcher shares with every process and pipe object it hands out. All of them lock the table's
 * one mutex and wake each other through its condition variable. Ending an entry (by Terminate,
 * EndProcess, Reboot, the launcher's destructor, or the destruction of Start's handle when the
 * request asked for that) therefore releases WaitForExit and blocked pipe reads. Snapshot and Open
 * see only living entries.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>

#include "tests/sim/sim_machine.h"

namespace varnel::sim {

// Held through shared_ptr by the launcher and each handle, so a handle that outlives the launcher
// still finds its table.
struct SimProcessLauncher::Table {
  std::mutex mutex;
  std::condition_variable changed;
  // Handed out upward by AddProcess whenever an entry arrives with id 0.
  std::uint32_t next_id = 1000;
  std::uint64_t ticks = 100;  // creation times; the engine's own process started at 1
  std::vector<SimProcessState> processes;
  std::vector<std::string> commands;
  Handler captured_handler;
  LaunchHandler launch_handler;
  SimProcessLauncher::LaunchObserver launch_observer;
  SimClock* clock = nullptr;
  SimProcessLauncher::ExitObserver exit_observer;

  // Linear search; the caller must hold the mutex, and the pointer is only good until processes is
  // next modified.
  SimProcessState* Find(std::uint32_t id) {
    for (auto& p : processes) {
      if (p.id == id) return &p;
    }
    return nullptr;
  }
  // The caller must hold the mutex. Unknown or already ended ids are ignored, so the first exit
  // code stays and the exit observer fires once per death. The observer runs with the mutex held
  // and would deadlock if it called a locking method of the launcher.
  void End(std::uint32_t id, std::uint32_t code) {
    SimProcessState* p = Find(id);
    if (p == nullptr || !p->alive) return;
    p->alive = false;
    p->exit_code = code;
    changed.notify_all();
    if (exit_observer) exit_observer(id);
  }
};

namespace {

using Table = SimProcessLauncher::Table;

class SimProcess : public os::Process {
 public:
  // `holds_job`: the object Start handed out, whose end closes the child's kill-on-close
  // job (an opened one never does).
  SimProcess(std::shared_ptr<Table> table, std::uint32_t id, bool holds_job = false)
      : table_(std::move(table)), id_(id), holds_job_(holds_job) {}
  // Only Start's handle, and only for entries marked ends_with_launcher, ends the process, with
  // code 1.
  ~SimProcess() override {
    if (!holds_job_) return;
    std::lock_guard<std::mutex> lock(table_->mutex);
    SimProcessState* p = table_->Find(id_);
    if (p != nullptr && p->ends_with_launcher) table_->End(id_, 1);
  }
  std::uint32_t Id() const override { return id_; }
  // An id that is gone, for example after Reboot cleared the table, reads as not alive.
  bool IsAlive() override {
    std::lock_guard<std::mutex> lock(table_->mutex);
    SimProcessState* p = table_->Find(id_);
    return p != nullptr && p->alive;
  }
  void Terminate(std::uint32_t exit_code) override {
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->End(id_, exit_code);
  }
  // True once the entry has ended or is gone; false on timeout. UINT32_MAX waits without limit;
  // other timeouts use the simulated clock when one is set, else real time.
  bool WaitForExit(std::uint32_t timeout_ms) override {
    std::unique_lock<std::mutex> lock(table_->mutex);
    auto ended = [this] {
      SimProcessState* p = table_->Find(id_);
      return p == nullptr || !p->alive;
    };
    if (timeout_ms == UINT32_MAX) {
      table_->changed.wait(lock, ended);
      return true;
    }
    if (table_->clock != nullptr) return table_->clock->WaitFor(lock, table_->changed, timeout_ms, ended);
    return table_->changed.wait_for(lock, std::chrono::milliseconds(timeout_ms), ended);
  }
  // Empty for an unknown id.
  std::optional<std::uint32_t> ExitCode() override {
    std::lock_guard<std::mutex> lock(table_->mutex);
    SimProcessState* p = table_->Find(id_);
    return p == nullptr ? std::nullopt : p->exit_code;
  }
  // An empty stored path reads as no path.
  std::optional<std::string> ImagePath() override {
    std::lock_guard<std::mutex> lock(table_->mutex);
    SimProcessState* p = table_->Find(id_);
    if (p == nullptr || p->image_path.empty()) return std::nullopt;
    return p->image_path;
  }

 private:
  std::shared_ptr<Table> table_;
  std::uint32_t id_;
  bool holds_job_;
};

// Hands out the process's buffered output, then blocks until more arrives or it ends.
class SimOutputPipe : public os::OutputPipe {
 public:
  SimOutputPipe(std::shared_ptr<Table> table, std::uint32_t id, bool is_stdout)
      : table_(std::move(table)), id_(id), is_stdout_(is_stdout) {}
  // Each pipe keeps its own offset, so two pipes on one stream both see all of it. Closed pipes or
  // a missing entry end the stream even with unread data. Otherwise, with 10 bytes buffered and
  // capacity 4, calls return 4, 4 and 2, then 0 if the process is dead or block until more output
  // or its end.
  std::size_t Read(char* buffer, std::size_t capacity) override {
    std::unique_lock<std::mutex> lock(table_->mutex);
    for (;;) {
      SimProcessState* p = table_->Find(id_);
      if (p == nullptr || p->pipes_closed) return 0;
      std::string& data = is_stdout_ ? p->stdout_data : p->stderr_data;
      if (offset_ < data.size()) {
        const std::size_t n = std::min(capacity, data.size() - offset_);
        std::memcpy(buffer, data.data() + offset_, n);
        offset_ += n;
        return n;
      }
      if (!p->alive) return 0;
      table_->changed.wait(lock);
    }
  }

 private:
  std::shared_ptr<Table> table_;
  std::uint32_t id_;
  bool is_stdout_;
  std::size_t offset_ = 0;
};

// The program a command line starts: its first token, without quotes.
std::string ProgramOf(const std::string& command_line) {
  // A quoted program runs to the next quote, or to the end if there is none, because npos minus
  // one is taken as the length. Example: "\"C:\\a b\\x.exe\" -q" gives C:\a b\x.exe. An unquoted
  // one runs to the first space.
  if (!command_line.empty() && command_line[0] == '"') return command_line.substr(1, command_line.find('"', 1) - 1);
  return command_line.substr(0, command_line.find(' '));
}

// Keeps the part after the last slash of either kind, so "C:\\tools\\x.exe /q" gives x.exe.
std::string ExeNameOf(const std::string& command_line) {
  const std::string first = ProgramOf(command_line);
  const size_t slash = first.find_last_of("\\/");
  return slash == std::string::npos ? first : first.substr(slash + 1);
}

}  // namespace

SimProcessLauncher::SimProcessLauncher() : table_(std::make_shared<Table>()) {}

// End calls the exit observer here too, with the mutex held.
SimProcessLauncher::~SimProcessLauncher() {
  // Pumps may still wait on pipes: end everything so that they return.
  std::lock_guard<std::mutex> lock(table_->mutex);
  for (auto& p : table_->processes) table_->End(p.id, 1);
}

void SimProcessLauncher::SetCapturedHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  table_->captured_handler = std::move(handler);
}

void SimProcessLauncher::SetLaunchHandler(LaunchHandler handler) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  table_->launch_handler = std::move(handler);
}

void SimProcessLauncher::SetExitObserver(ExitObserver observer) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  table_->exit_observer = std::move(observer);
}

void SimProcessLauncher::SetClock(SimClock* clock) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  table_->clock = clock;
}

void SimProcessLauncher::SetLaunchObserver(LaunchObserver observer) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  table_->launch_observer = std::move(observer);
}

std::vector<std::string> SimProcessLauncher::Commands() {
  std::lock_guard<std::mutex> lock(table_->mutex);
  return table_->commands;
}

// Example: with ticks at 100, an entry given creation time 500 raises ticks to 500, so the next
// automatic time is 501. An entry given time 0 gets 101.
std::uint32_t SimProcessLauncher::AddProcess(SimProcessState state) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  if (state.id == 0) state.id = table_->next_id++;
  if (state.creation_time == 0) state.creation_time = ++table_->ticks;
  table_->ticks = std::max(table_->ticks, state.creation_time);
  // A reused id: the dead process's entry goes.
  table_->processes.erase(std::remove_if(table_->processes.begin(), table_->processes.end(),
                                         [&](const SimProcessState& p) { return p.id == state.id && !p.alive; }),
                          table_->processes.end());
  // A living entry with the same id stays, and Find returns the older one first.
  table_->processes.push_back(std::move(state));
  return table_->processes.back().id;
}

// Reserves a creation time that no later automatic one repeats.
std::uint64_t SimProcessLauncher::NextCreationTime() {
  std::lock_guard<std::mutex> lock(table_->mutex);
  return ++table_->ticks;
}

void SimProcessLauncher::EndProcess(std::uint32_t id, std::uint32_t exit_code) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  table_->End(id, exit_code);
}

// Living entries end with code 1, firing the exit observer, before the table is emptied. The
// notify then lets waiters on cleared entries see them as gone.
void SimProcessLauncher::Reboot() {
  std::lock_guard<std::mutex> lock(table_->mutex);
  for (const SimProcessState& p : std::vector<SimProcessState>(table_->processes)) table_->End(p.id, 1);
  table_->processes.clear();
  table_->changed.notify_all();
}

// Readers return 0 even with unread output; the notify runs whether or not the id exists.
void SimProcessLauncher::ClosePipes(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  if (SimProcessState* p = table_->Find(id)) p->pipes_closed = true;
  table_->changed.notify_all();
}

std::optional<SimProcessState> SimProcessLauncher::FindProcess(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  SimProcessState* p = table_->Find(id);
  if (p == nullptr) return std::nullopt;
  return *p;
}

std::vector<SimProcessState> SimProcessLauncher::Processes() {
  std::lock_guard<std::mutex> lock(table_->mutex);
  return table_->processes;
}

// The handler is copied under the lock and called without it, so it may call back into the
// launcher.
os::CapturedRun SimProcessLauncher::RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) {
  Handler handler;
  {
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->commands.push_back(command_line);
    handler = table_->captured_handler;
  }
  if (handler) return handler(command_line, timeout_ms);
  // Without a handler, the run is the default-constructed result.
  return os::CapturedRun{};  // nothing to start
}

os::Launch SimProcessLauncher::Start(const os::LaunchRequest& request) {
  LaunchHandler handler;
  {
    std::lock_guard<std::mutex> lock(table_->mutex);
    table_->commands.push_back(request.command_line);
    handler = table_->launch_handler;
  }
  // Without a handler, the default plan starts a living process with no output.
  const SimLaunchPlan plan = handler ? handler(request) : SimLaunchPlan{};
  os::Launch launch;
  if (plan.fail) {
    launch.error = plan.error;
    return launch;
  }
  SimProcessState state;
  state.exe_name = plan.exe_name.empty() ? ExeNameOf(request.command_line) : plan.exe_name;
  state.image_path = ProgramOf(request.command_line);
  state.command_line = request.command_line;
  state.working_directory = request.working_directory;
  state.capture_output = request.capture_output;
  state.ends_with_launcher = request.ends_with_us;
  state.write_restricted = request.write_restricted;
  state.stdout_data = plan.stdout_data;
  state.stderr_data = plan.stderr_data;
  // An entry that exits at once is added already dead, so Snapshot and Open skip it, while its
  // pipes still deliver the buffered output before returning 0.
  if (plan.exits_with) {
    state.alive = false;
    state.exit_code = plan.exits_with;
  }
  {
    std::lock_guard<std::mutex> lock(table_->mutex);
    // The child's parent is the launcher's own id, read under the lock.
    state.parent_id = self_id;
  }
  // AddProcess takes the lock itself, so it is called outside one.
  const std::uint32_t id = AddProcess(std::move(state));
  LaunchObserver observer;
  {
    std::lock_guard<std::mutex> lock(table_->mutex);
    observer = table_->launch_observer;
  }
  // Runs after the entry exists and without the lock.
  if (observer) observer(request, id);
  launch.process = std::make_unique<SimProcess>(table_, id, true);
  // Pipes exist only when capture was requested; a failing pipe is flagged and its pointer left
  // empty.
  if (request.capture_output) {
    launch.stdout_pipe_failed = plan.stdout_pipe_fails;
    launch.stderr_pipe_failed = plan.stderr_pipe_fails;
    if (!plan.stdout_pipe_fails) launch.stdout_pipe = std::make_unique<SimOutputPipe>(table_, id, true);
    if (!plan.stderr_pipe_fails) launch.stderr_pipe = std::make_unique<SimOutputPipe>(table_, id, false);
  }
  return launch;
}

std::vector<os::ProcessEntry> SimProcessLauncher::Snapshot() {
  std::lock_guard<std::mutex> lock(table_->mutex);
  std::vector<os::ProcessEntry> entries;
  for (const auto& p : table_->processes) {
    if (p.alive) entries.push_back(os::ProcessEntry{p.id, p.parent_id, p.exe_name, p.creation_time});
  }
  return entries;
}

// The handle opened here never ends the process when destroyed. Unknown, dead or unopenable
// entries give nullptr.
std::unique_ptr<os::Process> SimProcessLauncher::Open(std::uint32_t id) {
  std::lock_guard<std::mutex> lock(table_->mutex);
  SimProcessState* p = table_->Find(id);
  if (p == nullptr || !p->alive || !p->can_open) return nullptr;
  return std::make_unique<SimProcess>(table_, id);
}

}  // namespace varnel::sim
