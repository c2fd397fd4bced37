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
