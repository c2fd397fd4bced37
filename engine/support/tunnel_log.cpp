#include "engine/support/tunnel_log.h"

#include <atomic>
#include <ctime>
#include <mutex>
#include <set>
#include <vector>

#include "engine/os/system_os.h"
#include "engine/support/machine_folders.h"
#include "engine/support/string_util.h"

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

// A message carries text from outside (a configuration, a child's output): a line
// break or other control character in it could forge a line of its own.
std::string EscapeControlCharacters(const std::string& message) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(message.size());
  for (const char c : message) {
    const unsigned char byte = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if ((byte < 0x20 && c != '\t') || byte == 0x7f) {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 15];
    } else {
      out += c;
    }
  }
  return out;
}

// The machine's log folder for an elevated process (the service), checked once per
// process; the user's own for an unelevated one, which must not be the first to make a
// folder the service later writes to. Empty when there is none.
std::filesystem::path LogFolder(os::Paths& paths, os::LogFiles& files, std::vector<std::filesystem::path>* moved) {
  if (!paths.RunsElevated()) {
    const std::filesystem::path local = paths.LocalAppData();
    if (local.empty() || !local.is_absolute()) return std::filesystem::path();
    files.CreateDirectoryOnce(local / "Varnel");
    files.CreateDirectoryOnce(local / "Varnel" / "logs");
    return local / "Varnel" / "logs";
  }
  static std::set<std::filesystem::path>* const ready = new std::set<std::filesystem::path>();
  const std::filesystem::path want = paths.ProgramData() / "Varnel" / "logs";
  // Checked once; again only if an administrator removed it meanwhile.
  std::error_code ec;
  if (ready->count(want) != 0 && std::filesystem::is_directory(std::filesystem::symlink_status(want, ec))) return want;
  const std::optional<std::filesystem::path> folder = EnsureVarnelFolder(paths, "logs", moved);
  if (!folder) return std::filesystem::path();
  ready->insert(*folder);
  return *folder;
}

}  // namespace

ScopedTunnelLogRedirect::ScopedTunnelLogRedirect(Sink sink) : previous_(g_redirect.exchange(sink)) {}

ScopedTunnelLogRedirect::~ScopedTunnelLogRedirect() { g_redirect.store(previous_); }

void TunnelLog(const std::string& text) {
  try {
    const std::string message = EscapeControlCharacters(text);
    std::lock_guard<std::mutex> lock(LogMutex());
    if (const ScopedTunnelLogRedirect::Sink sink = g_redirect.load()) {
      sink(message);
      return;
    }
    os::Os& system = os::SystemOs();
    if (system.paths == nullptr || system.log_files == nullptr) return;
    os::LogFiles& files = *system.log_files;

    std::vector<std::filesystem::path> moved_aside;
    const std::filesystem::path log_dir = LogFolder(*system.paths, files, &moved_aside);
    if (log_dir.empty()) return;
    const std::filesystem::path log_file = log_dir / "tunnel.log";

    const std::optional<std::uint64_t> size = files.FileSize(log_file);
    if (size && *size > kTunnelLogRotateBytes) {
      const std::filesystem::path old_file = log_dir / "tunnel.log.old";
      files.DeleteFileAt(old_file);
      files.MoveFileTo(log_file, old_file);
    }

    std::unique_ptr<os::AppendStream> stream = files.OpenAppendShared(log_file);
    if (!stream) return;
    for (const std::filesystem::path& level : moved_aside) {
      stream->Write(LocalTimestamp());
      stream->Write(" machine-folder: " + EscapeControlCharacters(PathUtf8(level)) +
                    " was not the system's; moved aside\n");
    }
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
