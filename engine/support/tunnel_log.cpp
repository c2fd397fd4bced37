#include "engine/support/tunnel_log.h"

#include <atomic>
#include <ctime>
#include <mutex>

#include "engine/os/system_os.h"

namespace varnel {
namespace {

std::mutex& LogMutex() {
  static std::mutex mutex;
  return mutex;
}

std::atomic<ScopedTunnelLogRedirect::Sink> g_redirect{nullptr};

std::string LocalTimestamp() {
  std::time_t now = std::time(nullptr);
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  char buffer[32] = {};
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  return buffer;
}

}  // namespace

ScopedTunnelLogRedirect::ScopedTunnelLogRedirect(Sink sink) : previous_(g_redirect.exchange(sink)) {}

ScopedTunnelLogRedirect::~ScopedTunnelLogRedirect() { g_redirect.store(previous_); }

void TunnelLog(const std::string& message) {
  try {
    std::lock_guard<std::mutex> lock(LogMutex());
    if (const ScopedTunnelLogRedirect::Sink sink = g_redirect.load()) {
      sink(message);
      return;
    }
    os::Os& system = os::SystemOs();
    if (system.paths == nullptr || system.log_files == nullptr) return;
    os::LogFiles& files = *system.log_files;

    const std::filesystem::path data_dir = system.paths->ProgramData() / "Varnel";
    const std::filesystem::path log_dir = data_dir / "logs";
    const std::filesystem::path log_file = log_dir / "tunnel.log";
    files.CreateDirectoryOnce(data_dir);
    files.CreateDirectoryOnce(log_dir);

    const std::optional<std::uint64_t> size = files.FileSize(log_file);
    if (size && *size > kTunnelLogRotateBytes) {
      const std::filesystem::path old_file = log_dir / "tunnel.log.old";
      files.DeleteFileAt(old_file);
      files.MoveFileTo(log_file, old_file);
    }

    std::unique_ptr<os::AppendStream> stream = files.OpenAppendShared(log_file);
    if (!stream) return;
    stream->Write(LocalTimestamp());
    stream->Write(" ");
    stream->Write(message);
    stream->Write("\n");
    stream->Flush();
  } catch (...) {
    // A log line is never worth failing the caller for.
  }
}

}  // namespace varnel
