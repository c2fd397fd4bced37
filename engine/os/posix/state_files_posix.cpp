#include "engine/os/posix/state_files_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::os::posix {
namespace {

constexpr std::size_t kMaxBytes = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Creates `file` (mode 0600) only when it does not exist and writes `text` whole, on
// disk before it returns when `sync` is set; nothing of it is left on failure.
bool WriteNewFile(const std::filesystem::path& file, const std::string& text, bool sync) {
  const Fd fd(open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unlink(file.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (sync && fsync(fd.get()) != 0) {
    unlink(file.c_str());
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PosixStateFiles::Read(const std::filesystem::path& file) {
  const Fd fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > kMaxBytes) return std::nullopt;
  }
}

bool PosixStateFiles::CreateNew(const std::filesystem::path& file, const std::string& text) {
  return WriteNewFile(file, text, false);
}

bool PosixStateFiles::Replace(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path temp = file;
  temp += ".new";
  unlink(temp.c_str());
  if (!WriteNewFile(temp, text, true)) return false;
  if (rename(temp.c_str(), file.c_str()) != 0) {
    unlink(temp.c_str());
    return false;
  }
  return true;
}

bool PosixStateFiles::MoveAside(const std::filesystem::path& file, const std::filesystem::path& aside) {
  // link() refuses an existing target, as a rename without replacement does on Windows.
  if (link(file.c_str(), aside.c_str()) != 0) return false;
  if (unlink(file.c_str()) != 0) {
    unlink(aside.c_str());
    return false;
  }
  return true;
}

bool PosixStateFiles::Remove(const std::filesystem::path& file) {
  return unlink(file.c_str()) == 0 || errno == ENOENT;
}

}  // namespace varnel::os::posix
