#pragma once
// Points the user's system proxy at the local Xray while a proxy run lasts, and gives
// the user's own settings back afterwards (a manual proxy, a PAC address, "detect
// settings automatically"). What the user had is kept in memory and in a small file of
// the user's own, so a crash of the program does not lose it.
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "engine/os/system_os.h"

namespace varnel {

// Local and private destinations that never go through the proxy.
extern const char kProxyBypassList[];

// "socks=<host>:<port>", after "http=<host>:<http>;https=<host>:<http>;" when an HTTP
// port is given.
std::string ProxyServerText(const std::string& host, std::uint16_t port,
                            std::optional<std::uint16_t> http_port = std::nullopt);

class SystemProxyKeeper {
 public:
  explicit SystemProxyKeeper(os::Os& system);
  // "<LocalAppData>\Varnel\proxy-restore.txt".
  static std::filesystem::path FileFor(os::Paths& paths);

  // Saves what the user has (once per run of ours), then sets flags direct + proxy, the
  // server text and the bypass list, and tells running programs. False when the
  // settings could not be applied.
  bool Set(const std::string& host, std::uint16_t port, std::optional<std::uint16_t> http_port = std::nullopt);
  // Gives back what the user had, only when this keeper set the proxy and the live
  // server text is still ours (another program's change since then stays). True when
  // there was nothing to do or the settings went back; a failure keeps the saved values
  // for the next try.
  bool Restore();
  // A file left by a run that no longer runs, with the live settings still pointing at
  // that run's proxy: the user's settings go back now.
  void RecoverLeftover();
  bool IsSet();

  std::string server_text();
  std::string bypass_text();

 private:
  bool RestoreLocked();
  void SaveFile();
  void RemoveFile();

  os::Os& os_;
  std::mutex mutex_;
  std::string server_text_;
  std::string bypass_text_;
  bool set_ = false;
  std::optional<os::ProxySettings> saved_;
};

}  // namespace varnel
