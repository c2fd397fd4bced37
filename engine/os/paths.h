#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace varnel::os {

// Where the process is and where it may write.
class Paths {
 public:
  virtual ~Paths() = default;
  // Empty when it cannot be read.
  virtual std::filesystem::path CurrentDirectory() = 0;
  // Folder of the running executable (not of a loaded library). `ansi` chooses the
  // narrow module-name call; absent when the module name cannot be read.
  virtual std::optional<std::filesystem::path> ExecutableDirectory(bool ansi) = 0;
  // Empty when there is none.
  virtual std::filesystem::path TempDirectory() = 0;
  // Root of machine-wide program data ("C:\ProgramData" on Windows).
  virtual std::filesystem::path ProgramData() = 0;
  // The running account's own local application data; empty when unknown.
  virtual std::filesystem::path LocalAppData() = 0;
  // The running account's roaming application data; empty when unknown.
  virtual std::filesystem::path RoamingAppData() = 0;
  // The program-files folder; empty when unknown.
  virtual std::filesystem::path ProgramFiles() = 0;
  // Makes `dir` (its parent exists) a folder only the system, the administrators and
  // the running account may open, or takes an existing one that is ours (owned by us,
  // the system or the administrators) and makes it private again. A link in its place
  // is removed, never followed. False when the folder cannot be had that way: the
  // service writes credentials there, in a temporary folder every user can write to.
  virtual bool MakePrivateDirectory(const std::filesystem::path& dir) = 0;
  // Whether the process runs elevated (the service always does): it then trusts only
  // its own executable's folders for the programs it starts.
  virtual bool RunsElevated() = 0;

  // A folder of the machine's (under ProgramData) that the system reads, replays and
  // deletes from: only the system and the administrators may change it. Made so, or an
  // existing one repaired (its access list made theirs alone); one that cannot be
  // trusted (a link or junction, or owned by anyone else, who could have put things in
  // it or pointed it elsewhere) is renamed aside and made afresh, never followed.
  enum class MachineFolder { kReady, kMovedAside, kUnavailable };
  virtual MachineFolder EnsureMachineFolder(const std::filesystem::path& dir) = 0;
  // Whether `path` (a file or folder, not a link) is owned by the system or the
  // administrators: what nobody else can have made.
  virtual bool MachineOwned(const std::filesystem::path& path) = 0;
};

}  // namespace varnel::os
