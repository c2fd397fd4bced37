/*
 * Points the system proxy at a local Xray and later puts the user's settings back. It keeps a copy
 * of those settings in a private restore file so that a later process can undo a run that died.
 * Set captures the live settings only on the first call of a run, preferring a leftover file's
 * copy when the live settings are that file's own server text. Restore writes the settings back
 * unless someone else changed the proxy in the meantime. RecoverLeftover undoes a run whose owner
 * is gone. The mutex guards set_, saved_ and the texts, and SaveFile, RemoveFile and RestoreLocked
 * are only called with it held.
 */
#include "engine/proxy/system_proxy_keeper.h"

#include <iostream>
#include <system_error>

#include "engine/support/process_owner.h"
#include "engine/support/state_text.h"

namespace fs = std::filesystem;

namespace varnel {

// Loopback and the private ranges stay direct. The range 172.16 to 172.31 is written out one entry
// at a time because each entry is a single wildcard pattern.
const char kProxyBypassList[] =
    "localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;172.23.*;172.24.*;"
    "172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

namespace {

// The restore file's first line. ParseSaved rejects any file that starts otherwise.
constexpr char kHeader[] = "varnel-proxy 1";

// What the restore file holds: which process wrote it, the server text that process set, and the
// user's settings from before.
struct SavedFile {
  ProcessOwner owner;
  std::string ours;  // the server text the run set
  os::ProxySettings user;
};

std::string Field(const char* name, const std::string& value) { return std::string(name) + "\t" + EscapeField(value) + "\n"; }

// One tab-separated line per field after the header. Text fields go through EscapeField here and
// come back through UnescapeField in ParseSaved.
std::string FormatSaved(const SavedFile& saved) {
  return std::string(kHeader) + "\n" + "owner\t" + std::to_string(saved.owner.pid) + "\t" +
         EscapeField(saved.owner.exe) + "\t" + std::to_string(saved.owner.created) + "\n" + Field("ours", saved.ours) +
         "flags\t" + std::to_string(saved.user.flags) + "\n" + Field("server", saved.user.server) +
         Field("bypass", saved.user.bypass) + Field("url", saved.user.auto_config_url);
}

std::optional<SavedFile> ParseSaved(const std::string& text) {
  const std::vector<std::string> lines = TextLines(text);
  if (lines.empty() || lines[0] != kHeader) return std::nullopt;
  SavedFile saved;
  bool has_flags = false;
  // Blank lines and unknown keys are skipped. A recognised line whose value fails to parse rejects
  // the whole file.
  for (size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].empty()) continue;
    const std::vector<std::string> f = SplitText(lines[i], '\t');
    bool ok = true;
    if (f[0] == "owner" && f.size() >= 3) {
      // The creation time came later; a file without it names its writer by id alone.
      ok = DecimalField(f[1], &saved.owner.pid) && UnescapeField(f[2], &saved.owner.exe) &&
           (f.size() < 4 || DecimalField(f[3], &saved.owner.created));
    } else if (f[0] == "flags" && f.size() == 2) {
      ok = DecimalField(f[1], &saved.user.flags);
      has_flags = ok;
    } else if (f.size() == 2 && f[0] == "ours") {
      ok = UnescapeField(f[1], &saved.ours);
    } else if (f.size() == 2 && f[0] == "server") {
      ok = UnescapeField(f[1], &saved.user.server);
    } else if (f.size() == 2 && f[0] == "bypass") {
      ok = UnescapeField(f[1], &saved.user.bypass);
    } else if (f.size() == 2 && f[0] == "url") {
      ok = UnescapeField(f[1], &saved.user.auto_config_url);
    }
    if (!ok) return std::nullopt;
  }
  // Without flags or our server text, the file can say neither what to restore nor whether the
  // live proxy is still ours.
  if (!has_flags || saved.ours.empty()) return std::nullopt;
  return saved;
}

// Live settings count as ours only while the named-proxy flag is on and the server text is exactly
// the one we set. Any edit makes them the user's.
bool IsOurs(const os::ProxySettings& live, const std::string& ours) {
  return (live.flags & os::kProxyNamed) != 0 && live.server == ours;
}

}  // namespace

// For example, localhost, 10808 and HTTP 10809 give
// "http=localhost:10809;https=localhost:10809;socks=localhost:10808". Without an HTTP port the
// result is just "socks=localhost:10808".
std::string ProxyServerText(const std::string& host, std::uint16_t port, std::optional<std::uint16_t> http_port) {
  std::string text;
  if (http_port) {
    const std::string http = host + ":" + std::to_string(*http_port);
    text = "http=" + http + ";https=" + http + ";";
  }
  return text + "socks=" + host + ":" + std::to_string(port);
}

SystemProxyKeeper::SystemProxyKeeper(os::Os& system) : os_(system) {}

fs::path SystemProxyKeeper::FileFor(os::Paths& paths) {
  const fs::path base = paths.LocalAppData();
  // Empty when the local application data folder is unknown, and callers then skip the file.
  return base.empty() ? fs::path() : base / "Varnel" / "proxy-restore.txt";
}

std::string SystemProxyKeeper::server_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return server_text_;
}

std::string SystemProxyKeeper::bypass_text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return bypass_text_;
}

bool SystemProxyKeeper::IsSet() {
  std::lock_guard<std::mutex> lock(mutex_);
  return set_;
}

void SystemProxyKeeper::SaveFile() {
  if (!saved_ || os_.paths == nullptr || os_.state_files == nullptr) return;
  const fs::path file = FileFor(*os_.paths);
  if (file.empty()) return;
  SavedFile saved;
  if (os_.processes != nullptr) saved.owner = CurrentProcessOwner(*os_.processes);
  saved.ours = server_text_;
  saved.user = *saved_;
  std::error_code ec;
  // Creates only the folder above Varnel here; the Varnel folder itself is made private by
  // MakePrivateDirectory.
  fs::create_directories(file.parent_path().parent_path(), ec);
  if (!os_.paths->MakePrivateDirectory(file.parent_path()) || !os_.state_files->Replace(file, FormatSaved(saved))) {
    std::cerr << "Warning: could not keep the earlier proxy settings on disk" << std::endl;
  }
}

void SystemProxyKeeper::RemoveFile() {
  if (os_.paths == nullptr || os_.state_files == nullptr) return;
  const fs::path file = FileFor(*os_.paths);
  if (file.empty()) return;
  // Another instance of the application may have written it since: its crash would
  // need it to give the user's settings back.
  if (const std::optional<std::string> text = os_.state_files->Read(file)) {
    const std::optional<SavedFile> saved = ParseSaved(*text);
    // A parsable file written by another process is left in place. An unreadable or unparsable
    // file, or one of ours, is removed.
    if (saved && os_.processes != nullptr && !IsCurrentProcess(*os_.processes, saved->owner)) return;
  }
  os_.state_files->Remove(file);
}

bool SystemProxyKeeper::Set(const std::string& host, std::uint16_t port, std::optional<std::uint16_t> http_port) {
  std::lock_guard<std::mutex> lock(mutex_);
  server_text_ = ProxyServerText(host, port, http_port);
  bypass_text_ = kProxyBypassList;
  if (os_.system_proxy == nullptr) return false;
  // Only the first Set of a run captures the user's settings. A later Set, for example with a new
  // port, keeps them and only rewrites the server text.
  if (!set_) {
    saved_ = os_.system_proxy->Query();
    // The plain flags may have lost "automatically detect settings"; the dialog's have not.
    if (saved_) saved_->flags = os_.system_proxy->QueryUiFlags().value_or(saved_->flags);
    // Live settings that are a crashed run's proxy hide what the user had: the file
    // that run left has it.
    if (saved_ && os_.paths != nullptr && os_.state_files != nullptr && !FileFor(*os_.paths).empty()) {
      if (const std::optional<std::string> text = os_.state_files->Read(FileFor(*os_.paths))) {
        const std::optional<SavedFile> left = ParseSaved(*text);
        if (left && IsOurs(*saved_, left->ours)) saved_ = left->user;
      }
    }
  }
  // The file is written before Apply, so a crash right after the change still leaves the means to
  // undo it.
  SaveFile();
  if (!os_.system_proxy->Apply(os::kProxyDirect | os::kProxyNamed, server_text_, bypass_text_, std::nullopt)) {
    // A failed first Set changed nothing, so the captured settings and the file are dropped. After
    // an earlier success, the live proxy is still ours and keeps them.
    if (!set_) {
      saved_.reset();
      RemoveFile();
    }
    return false;
  }
  os_.system_proxy->NotifyChanged();
  set_ = true;
  return true;
}

bool SystemProxyKeeper::RestoreLocked() {
  // Having nothing to undo counts as success.
  if (!set_) return true;
  if (os_.system_proxy == nullptr) return false;
  const std::optional<os::ProxySettings> live = os_.system_proxy->Query();
  // If the query fails, the restore goes ahead as though the settings were still ours.
  if (live && !IsOurs(*live, server_text_)) {
    // Changed by the user or another program while we ran: theirs now.
    set_ = false;
    saved_.reset();
    RemoveFile();
    return true;
  }
  const bool applied =
      saved_ ? os_.system_proxy->Apply(saved_->flags, saved_->server, saved_->bypass, saved_->auto_config_url)
             : os_.system_proxy->Apply(os::kProxyDirect, std::nullopt, std::nullopt, std::nullopt);
  // set_ stays true on failure, so a later Restore tries again.
  if (!applied) return false;
  os_.system_proxy->NotifyChanged();
  set_ = false;
  saved_.reset();
  RemoveFile();
  return true;
}

bool SystemProxyKeeper::Restore() {
  std::lock_guard<std::mutex> lock(mutex_);
  return RestoreLocked();
}

void SystemProxyKeeper::RecoverLeftover() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (set_ || os_.paths == nullptr || os_.state_files == nullptr || os_.system_proxy == nullptr) return;
  const fs::path file = FileFor(*os_.paths);
  if (file.empty()) return;
  const std::optional<std::string> text = os_.state_files->Read(file);
  if (!text) return;
  const std::optional<SavedFile> left = ParseSaved(*text);
  // A file written by this process or by an owner that still runs belongs to a live run and is
  // left as it is.
  if (left && os_.processes != nullptr &&
      (IsCurrentProcess(*os_.processes, left->owner) || OwnerStillRuns(*os_.processes, left->owner))) {
    return;  // a live run's
  }
  const std::optional<os::ProxySettings> live = os_.system_proxy->Query();
  if (!live) return;
  // The user's settings are put back only when the live proxy is still the dead run's own text.
  // Otherwise the file is simply deleted.
  if (left && IsOurs(*live, left->ours)) {
    const os::ProxySettings& user = left->user;
    // A failed Apply keeps the file, so the next start tries again.
    if (!os_.system_proxy->Apply(user.flags, user.server, user.bypass, user.auto_config_url)) return;
    os_.system_proxy->NotifyChanged();
    std::cerr << "Restored the proxy settings a previous run left pointing at " << left->ours << std::endl;
  }
  os_.state_files->Remove(file);
}

}  // namespace varnel
