#pragma once
// Helpers for tests that run the real Windows code under Wine.
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <optional>
#include <vector>

#include "engine/os/win/win_os.h"

namespace varnel::wintest {

inline std::filesystem::path ExeDir() {
  wchar_t buffer[MAX_PATH] = {};
  GetModuleFileNameW(nullptr, buffer, MAX_PATH);
  return std::filesystem::path(buffer).parent_path();
}

inline std::filesystem::path LogFile() { return L"C:\\ProgramData\\Varnel\\logs\\tunnel.log"; }

inline std::string ReadBytes(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Log messages written after construction (timestamps cut off, CRLF expected).
class LogTail {
 public:
  LogTail() : start_(ReadBytes(LogFile()).size()) {}
  std::vector<std::string> Messages() const {
    const std::string text = ReadBytes(LogFile());
    std::vector<std::string> out;
    size_t pos = start_ <= text.size() ? start_ : 0;
    while (pos < text.size()) {
      size_t end = text.find("\r\n", pos);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(pos, end - pos);
      out.push_back(line.size() >= 20 ? line.substr(20) : "<short line>" + line);
      pos = end + 2;
    }
    return out;
  }

 private:
  size_t start_;
};

// Sets an environment variable for this process and its children; restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) { SetEnvironmentVariableA(name, value); }
  ~ScopedEnv() { SetEnvironmentVariableA(name_, nullptr); }

 private:
  const char* name_;
};

// Switches the current directory for the scope.
class ScopedCurrentDirectory {
 public:
  explicit ScopedCurrentDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCurrentDirectory() {
    std::error_code ec;
    std::filesystem::current_path(saved_, ec);
  }

 private:
  std::filesystem::path saved_;
};

// A fresh folder under the Windows temp folder, removed at the end.
class WinTempDir {
 public:
  WinTempDir() {
    static int counter = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("varnel-wintest-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~WinTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The real paths, with one folder standing for the executable's (and the current one):
// an elevated test process finds its programs only there.
class AppFolderPaths : public varnel::os::win::WinPaths {
 public:
  explicit AppFolderPaths(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path CurrentDirectory() override { return dir_; }
  std::optional<std::filesystem::path> ExecutableDirectory(bool) override { return dir_; }
  std::filesystem::path RoamingAppData() override { return std::filesystem::path(); }
  std::filesystem::path ProgramFiles() override { return std::filesystem::path(); }

 private:
  std::filesystem::path dir_;
};

}  // namespace varnel::wintest
