// The OS set of varnelctl's Linux build: enough for the offline commands (paths, the
// log files and local ports). Network changes and processes are Windows-only.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include "engine/os/posix/private_directory_posix.h"
#include "engine/os/posix/state_files_posix.h"
#include "engine/os/posix/tcp_stream_posix.h"
#include "engine/os/system_os.h"

namespace fs = std::filesystem;

namespace varnel::os {
namespace {

// Errors from the standard library become an empty path or nullopt instead of exceptions.
class HostPaths : public Paths {
 public:
  fs::path CurrentDirectory() override {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path() : cwd;
  }
  std::optional<fs::path> ExecutableDirectory(bool) override {
    std::error_code ec;
    // The /proc/self/exe link exists on Linux only. The bool argument is ignored.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
  }
  fs::path TempDirectory() override {
    std::error_code ec;
    fs::path temp = fs::temp_directory_path(ec);
    return ec ? fs::path() : temp;
  }
  // Machine-wide data goes to /var/lib. The Windows-style per-user and program folders have no
  // host equivalent, so they are empty paths.
  fs::path ProgramData() override { return "/var/lib"; }
  fs::path LocalAppData() override { return fs::path(); }
  fs::path RoamingAppData() override { return fs::path(); }
  fs::path ProgramFiles() override { return fs::path(); }
  bool MakePrivateDirectory(const fs::path& dir) override { return posix::MakePrivateDirectory(dir); }
  // Only an effective user id of 0 counts as elevated.
  bool RunsElevated() override { return geteuid() == 0; }
  // The offline tools touch no machine folder.
  MachineFolder EnsureMachineFolder(const fs::path&) override { return MachineFolder::kUnavailable; }
  bool MachineOwned(const fs::path&) override { return false; }
};

// Owns the FILE* and closes it on destruction. Writes are buffered until Flush calls fflush.
class HostAppendStream : public AppendStream {
 public:
  explicit HostAppendStream(FILE* file) : file_(file) {}
  ~HostAppendStream() override { std::fclose(file_); }
  void Write(std::string_view text) override { std::fwrite(text.data(), 1, text.size(), file_); }
  void Flush() override { std::fflush(file_); }

 private:
  FILE* file_;
};

class HostLogFiles : public LogFiles {
 public:
  void CreateDirectoryOnce(const fs::path& dir) override {
    std::error_code ec;
    // create_directory makes only the last path component. Errors, including the folder already
    // existing, are ignored.
    fs::create_directory(dir, ec);
  }
  std::optional<std::uint64_t> FileSize(const fs::path& file) override {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return std::nullopt;
    return static_cast<std::uint64_t>(size);
  }
  void DeleteFileAt(const fs::path& file) override {
    std::error_code ec;
    fs::remove(file, ec);
  }
  void MoveFileTo(const fs::path& from, const fs::path& to) override {
    std::error_code ec;
    fs::rename(from, to, ec);
  }
  std::unique_ptr<AppendStream> OpenAppendShared(const fs::path& file) override {
    // Mode "a" creates the file if needed and sends every write to its end. A failed open yields
    // nullptr.
    FILE* handle = std::fopen(file.c_str(), "a");
    if (handle == nullptr) return nullptr;
    return std::make_unique<HostAppendStream>(handle);
  }
};

class HostLocalPorts : public LocalPorts {
 public:
  bool IsLocalPortFree(std::uint16_t port) override {
    // A port is free when a fresh socket can bind it on 127.0.0.1. The socket is closed right
    // after the check, so the port is not held.
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return false;
    sockaddr_in address = Loopback(port);
    const bool free = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(s);
    return free;
  }
  std::uint16_t GetFreeLocalPort() override {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    // Binding to port 0 lets the kernel choose a port, which getsockname then reads back. Any
    // failure returns 0.
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    std::uint16_t port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
      port = ntohs(address.sin_port);
    }
    close(s);
    return port;
  }

 private:
  // Port and address are converted to network byte order for sockaddr_in.
  static sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
  }
};

}  // namespace

// Each service is a function-local static built on the first call, so every caller shares one Os.
// The three nullptr slots and any fields not set here stay empty in this build.
Os& SystemOs() {
  static HostPaths paths;
  static HostLogFiles log_files;
  static HostLocalPorts local_ports;
  static posix::PosixStateFiles state_files;
  static posix::PosixTcpConnector tcp;
  static Os system = [] {
    Os made{&paths, &log_files, nullptr, nullptr, nullptr, &local_ports};
    made.state_files = &state_files;
    made.tcp = &tcp;
    return made;
  }();
  return system;
}

}  // namespace varnel::os
