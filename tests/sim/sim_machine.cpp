/*
 * Implements the simulated machine's paths, log files, command runner and local ports, and the
 * process-wide SimMachine that os::SystemOs returns in host builds. SimPaths models Windows folder
 * ownership with the user_owned and open_acl sets under its mutex, while creating real private
 * directories on the host. SimLogFiles works on real files. SimCommandRunner records each command
 * line and answers from a handler, canned outputs or the SimNetwork. SimLocalPorts answers from
 * lists the test sets.
 */
#include "tests/sim/sim_machine.h"

#include "engine/os/posix/private_directory_posix.h"

#include <unistd.h>

#include <cstdio>
#include <system_error>

namespace fs = std::filesystem;

namespace varnel::sim {
namespace {

// Owns the FILE* it is given and closes it when destroyed; Write goes through stdio's buffer until
// Flush.
class FileAppendStream : public os::AppendStream {
 public:
  explicit FileAppendStream(FILE* file) : file_(file) {}
  ~FileAppendStream() override { std::fclose(file_); }
  void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), file_); }
  void Flush() override { std::fflush(file_); }

 private:
  FILE* file_;
};

}  // namespace

bool SimPaths::MakePrivateDirectory(const fs::path& dir) {
  // The refusal switch is read before taking the lock and before anything on disk is touched.
  if (refuse_private_directory) return false;
  {
    // Windows takes an existing folder only when its owner is us, the system or the
    // administrators: a user's folder is refused.
    std::lock_guard<std::mutex> lock(mutex_);
    if (user_owned.count(dir) != 0) return false;
  }
  // Otherwise the host's own private directory call decides.
  return os::posix::MakePrivateDirectory(dir);
}

void SimPaths::MadeByUser(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  user_owned.insert(path);
  std::error_code ec;
  // symlink_status makes a link to a folder count as a link, not a folder, so only a real folder
  // gets the open ACL. A path that does not exist is still recorded as user-made.
  if (fs::is_directory(fs::symlink_status(path, ec))) open_acl.insert(path);
}

os::Paths::MachineFolder SimPaths::EnsureMachineFolder(const fs::path& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  // The entry itself is examined, so a link is never followed to its target.
  const fs::file_status status = fs::symlink_status(dir, ec);
  MachineFolder result = MachineFolder::kReady;
  if (fs::exists(status)) {
    // Trusted means a real folder, not a link, and not made by a user.
    const bool trusted = fs::is_directory(status) && !fs::is_symlink(status) && user_owned.count(dir) == 0;
    if (trusted) {
      open_acl.erase(dir);  // repaired: the system's and the administrators' alone
      return os::posix::MakePrivateDirectory(dir) ? MachineFolder::kReady : MachineFolder::kUnavailable;
    }
    // Renamed as itself: a link is moved, never followed.
    fs::path aside;
    // Takes the first free name: if "dir.untrusted-1" exists, "dir.untrusted-2" is used. A
    // dangling link also counts as taken, because symlink_status sees it.
    for (int n = 1;; ++n) {
      aside = dir;
      aside += ".untrusted-" + std::to_string(n);
      if (!fs::exists(fs::symlink_status(aside, ec))) break;
    }
    fs::rename(dir, aside, ec);
    // A failed rename leaves the ownership sets untouched.
    if (ec) return MachineFolder::kUnavailable;
    // What was inside went with it.
    const std::string prefix = dir.string();
    for (std::set<fs::path>* set : {&user_owned, &open_acl}) {
      for (auto it = set->begin(); it != set->end();) {
        const std::string item = it->string();
        // Requiring '/' after the prefix keeps siblings out: with prefix "/t/Varnel",
        // "/t/Varnel/logs" is inside and "/t/Varnel2" is not.
        const bool inside = item == prefix || (item.size() > prefix.size() && item.compare(0, prefix.size(), prefix) == 0 &&
                                               item[prefix.size()] == '/');
        it = inside ? set->erase(it) : std::next(it);
      }
    }
    result = MachineFolder::kMovedAside;
  }
  // The system's and the administrators' alone: the host's private folder stands for it.
  if (!os::posix::MakePrivateDirectory(dir)) return MachineFolder::kUnavailable;
  return result;
}

bool SimPaths::MachineOwned(const fs::path& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(path, ec);
  // Machine-owned means present, not a link, and not recorded as user-made.
  return fs::exists(status) && !fs::is_symlink(status) && user_owned.count(path) == 0;
}

std::optional<fs::path> SimPaths::ExecutableDirectory(bool ansi) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Records each call's `ansi` so tests can check which form the engine asked for.
  exe_dir_queries.push_back(ansi);
  return exe_dir;
}

void SimLogFiles::CreateDirectoryOnce(const fs::path& dir) {
  std::error_code ec;
  // An existing folder or a failure is ignored, as the method returns nothing.
  fs::create_directory(dir, ec);
}

std::optional<std::uint64_t> SimLogFiles::FileSize(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  // A missing or unreadable file gives no size rather than 0.
  if (ec) return std::nullopt;
  return static_cast<std::uint64_t>(size);
}

void SimLogFiles::DeleteFileAt(const fs::path& file) {
  std::error_code ec;
  fs::remove(file, ec);
}

void SimLogFiles::MoveFileTo(const fs::path& from, const fs::path& to) {
  // Windows MoveFile refuses an existing target; keep that.
  std::error_code ec;
  if (fs::exists(to, ec)) return;
  fs::rename(from, to, ec);
}

std::unique_ptr<os::AppendStream> SimLogFiles::OpenAppendShared(const fs::path& file) {
  // Append mode creates the file when it is missing, and every write lands at the end.
  FILE* handle = std::fopen(file.c_str(), "a");
  if (handle == nullptr) return nullptr;
  return std::make_unique<FileAppendStream>(handle);
}

void SimCommandRunner::SetHandler(Handler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  handler_ = std::move(handler);
}

std::vector<std::string> SimCommandRunner::Commands() {
  std::lock_guard<std::mutex> lock(mutex_);
  return commands_;
}

void SimCommandRunner::SetCommandOutput(const std::string& command_line, const std::string& output) {
  std::lock_guard<std::mutex> lock(mutex_);
  outputs_.emplace_back(command_line, output);
}

void SimCommandRunner::SetNetwork(SimNetwork* network) {
  std::lock_guard<std::mutex> lock(mutex_);
  network_ = network;
}

// The handler and network are copied under the lock and called outside it, so a handler can call
// back into this runner (for example Commands) without blocking on the mutex it already holds.
os::HiddenRunResult SimCommandRunner::RunHidden(const std::string& command_line, std::uint32_t timeout_ms) {
  Handler handler;
  SimNetwork* network = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    commands_.push_back(command_line);
    handler = handler_;
    network = network_;
  }
  // The handler takes precedence over the network; with neither, the command counts as started
  // with exit code 0.
  if (handler) return handler(command_line);
  if (network != nullptr) return network->RunCommand(command_line, timeout_ms);
  os::HiddenRunResult ok;
  ok.started = true;
  ok.exit_code = 0;
  return ok;
}

// Reads are recorded as commands too. The first canned output registered for the exact line wins;
// otherwise the network answers, if there is one.
bool SimCommandRunner::ReadCommandOutput(const std::string& command_line, std::string* output) {
  std::lock_guard<std::mutex> lock(mutex_);
  commands_.push_back(command_line);
  for (const auto& entry : outputs_) {
    if (entry.first == command_line) {
      *output = entry.second;
      return true;
    }
  }
  return network_ != nullptr && network_->CommandOutput(command_line, output);
}

void SimLocalPorts::SetBusy(std::vector<std::uint16_t> ports) {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = std::move(ports);
}

void SimLocalPorts::SetNextFree(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  next_free_ = port;
}

bool SimLocalPorts::IsLocalPortFree(std::uint16_t port) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::uint16_t b : busy_) {
    if (b == port) return false;
  }
  return true;
}

std::uint16_t SimLocalPorts::GetFreeLocalPort() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Returns the same port on every call; the port is not added to the busy list.
  return next_free_;
}

SimMachine& SystemMachine() {
  // Built once on first use and never deleted, so it stays valid through static destruction.
  static SimMachine* machine = [] {
    auto* m = new SimMachine();
    // The root is per process id, e.g. "varnel-sim-4242" under the temporary folder. The folders
    // are not created here, and the other paths stay empty.
    const fs::path root = fs::temp_directory_path() / ("varnel-sim-" + std::to_string(getpid()));
    m->paths.cwd = root / "cwd";
    m->paths.temp = root / "temp";
    m->paths.program_data = root / "ProgramData";
    return m;
  }();
  return *machine;
}

}  // namespace varnel::sim

namespace varnel::os {

// The engine's system entry point resolves to the simulated machine's Os.
Os& SystemOs() { return sim::SystemMachine().os; }

}  // namespace varnel::os
