#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnel::os {

struct CapturedRun {
  bool started = false;
  bool timed_out = false;  // the child had to be terminated
  std::string output;      // standard output and standard error, interleaved as written
};

// Read end of a child's output pipe; closed when destroyed.
class OutputPipe {
 public:
  virtual ~OutputPipe() = default;
  // Blocks until data arrives; 0 when the child closed its end or the read failed.
  virtual std::size_t Read(char* buffer, std::size_t capacity) = 0;
};

// A started child process; the handles close when destroyed (the process keeps running).
class Process {
 public:
  virtual ~Process() = default;
  virtual std::uint32_t Id() const = 0;
  // True exactly while the exit code reads as still active.
  virtual bool IsAlive() = 0;
  virtual void Terminate(std::uint32_t exit_code) = 0;
  // True when the process ended within `timeout_ms` (UINT32_MAX waits without limit).
  virtual bool WaitForExit(std::uint32_t timeout_ms) = 0;
  // Absent while running or when it cannot be read.
  virtual std::optional<std::uint32_t> ExitCode() = 0;
  // Full image path (UTF-8); absent when it cannot be queried.
  virtual std::optional<std::string> ImagePath() = 0;
};

struct LaunchRequest {
  std::string command_line;             // UTF-8; started as UTF-16
  std::filesystem::path working_directory;  // empty: the caller's
  bool capture_output = false;          // pipe standard output and standard error to us
  // Variables the child gets on top of ours (name, UTF-8 value); ours stay unchanged.
  std::vector<std::pair<std::string, std::string>> environment;
  // The child ends when its Process object goes, and with our process however that
  // ends (a kill-on-close job only the Process object holds).
  bool ends_with_us = false;
  // Runs with a write-restricted, privilege-free copy of our token: it writes only what
  // any user could write anyway, whatever rights we have. The launch fails rather than
  // run the child with our full rights.
  bool write_restricted = false;
};

struct Launch {
  std::unique_ptr<Process> process;     // null when creation failed
  std::uint32_t error = 0;              // system error code of a failed creation
  std::unique_ptr<OutputPipe> stdout_pipe;  // null when not captured or the pipe failed
  std::unique_ptr<OutputPipe> stderr_pipe;
  bool stdout_pipe_failed = false;      // asked for, but the pipe could not be made
  bool stderr_pipe_failed = false;
};

struct ProcessEntry {
  std::uint32_t id = 0;
  std::uint32_t parent_id = 0;          // the process that created it (its id may be reused)
  std::string exe_name;                 // as the snapshot names it, UTF-8
  // When it started (FILETIME units); 0 when it cannot be told. With the id it names
  // one process: an id is reused, an id and a creation time are not.
  std::uint64_t creation_time = 0;
};

// Launches and watches external programs, always without a window.
class ProcessLauncher {
 public:
  virtual ~ProcessLauncher() = default;
  // Command lines are UTF-8 text.
  // Runs `command_line` with both output streams piped to us, waits up to `timeout_ms`,
  // terminates it past that, and returns what it printed (also after a time-out).
  virtual CapturedRun RunCaptured(const std::string& command_line, std::uint32_t timeout_ms) = 0;
  virtual Launch Start(const LaunchRequest& request) = 0;
  // All processes of the machine.
  virtual std::vector<ProcessEntry> Snapshot() = 0;
  // Opens a running process to query its image and end it; null when it cannot be opened.
  virtual std::unique_ptr<Process> Open(std::uint32_t id) = 0;
  virtual std::uint32_t CurrentProcessId() = 0;
  // This process's creation time, as ProcessEntry gives it.
  virtual std::uint64_t CurrentProcessCreationTime() = 0;
};

}  // namespace varnel::os
