#include "engine/os/posix/state_files_posix.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace fs = std::filesystem;

namespace varnel::os::posix {
namespace {

constexpr std::size_t kMaxBytes = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) close(fd_);
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The folder `file` lies in, opened one level at a time from the root (or the current
// folder) without following a link at any level; every operation then works relative to
// it, so no level can be swapped for a link between a check and a use. -1 when a level
// is a link, is missing or is no folder.
Fd OpenFolderOf(const fs::path& file) {
  const fs::path folder = file.parent_path();
  Fd at(open(folder.is_absolute() ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (const fs::path& level : folder.relative_path()) {
    if (at.get() < 0) break;
    if (level.empty() || level == ".") continue;
    // ".." would climb out of a folder already checked.
    if (level == "..") return Fd(-1);
    at = Fd(openat(at.get(), level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  return at;
}

// Creates `name` in `folder` (mode 0600) only when it does not exist and writes `text`
// whole, on disk before it returns when `sync` is set; nothing of it is left on failure.
bool WriteNewFile(int folder, const std::string& name, const std::string& text, bool sync) {
  const Fd fd(openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unlinkat(folder, name.c_str(), 0);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (sync && fsync(fd.get()) != 0) {
    unlinkat(folder, name.c_str(), 0);
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> PosixStateFiles::Read(const fs::path& file) {
  const Fd folder = OpenFolderOf(file);
  if (folder.get() < 0) return std::nullopt;
  const Fd fd(openat(folder.get(), file.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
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

bool PosixStateFiles::CreateNew(const fs::path& file, const std::string& text) {
  const Fd folder = OpenFolderOf(file);
  return folder.get() >= 0 && WriteNewFile(folder.get(), file.filename().string(), text, false);
}

bool PosixStateFiles::Replace(const fs::path& file, const std::string& text) {
  const Fd folder = OpenFolderOf(file);
  if (folder.get() < 0) return false;
  const std::string name = file.filename().string();
  const std::string temp = name + ".new";
  unlinkat(folder.get(), temp.c_str(), 0);
  if (!WriteNewFile(folder.get(), temp, text, true)) return false;
  if (renameat(folder.get(), temp.c_str(), folder.get(), name.c_str()) != 0) {
    unlinkat(folder.get(), temp.c_str(), 0);
    return false;
  }
  return true;
}

bool PosixStateFiles::MoveAside(const fs::path& file, const fs::path& aside) {
  // Both in one folder, as the interface says.
  if (aside.parent_path() != file.parent_path()) return false;
  const Fd folder = OpenFolderOf(file);
  if (folder.get() < 0) return false;
  const std::string name = file.filename().string();
  const std::string aside_name = aside.filename().string();
  // linkat() refuses an existing target, as a rename without replacement does on Windows.
  if (linkat(folder.get(), name.c_str(), folder.get(), aside_name.c_str(), 0) != 0) return false;
  if (unlinkat(folder.get(), name.c_str(), 0) != 0) {
    unlinkat(folder.get(), aside_name.c_str(), 0);
    return false;
  }
  return true;
}

bool PosixStateFiles::Remove(const fs::path& file) {
  errno = 0;
  const Fd folder = OpenFolderOf(file);
  if (folder.get() < 0) return errno == ENOENT;  // no folder, no file; a link is refused
  return unlinkat(folder.get(), file.filename().c_str(), 0) == 0 || errno == ENOENT;
}

}  // namespace varnel::os::posix
