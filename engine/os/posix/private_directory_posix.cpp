/*
 * Makes a mode-0700 folder, or takes over what is already there: a link is unlinked and the folder
 * made afresh, while a real folder is kept only when the effective user owns it, then reset to
 * 0700.
 */
#include "engine/os/posix/private_directory_posix.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace varnel::os::posix {

bool MakePrivateDirectory(const std::filesystem::path& dir) {
  const char* path = dir.c_str();
  if (mkdir(path, 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat info {};
  if (lstat(path, &info) != 0) return false;
  if (S_ISLNK(info.st_mode)) {
    if (unlink(path) != 0) return false;
    return mkdir(path, 0700) == 0;
  }
  if (!S_ISDIR(info.st_mode) || info.st_uid != geteuid()) return false;
  return chmod(path, 0700) == 0;
}

}  // namespace varnel::os::posix
