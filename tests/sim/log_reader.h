/*
 * Locates tunnel.log under the simulated machine's ProgramData, reads its messages without
 * timestamps, and deletes it, ignoring a missing file.
 */
#pragma once
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/sim/sim_machine.h"

namespace varnel::sim {

inline std::filesystem::path TunnelLogPath(SimMachine& machine) {
  return machine.paths.program_data / "Varnel" / "logs" / "tunnel.log";
}

// Messages of the shared log, timestamps cut off.
inline std::vector<std::string> TunnelLogMessages(SimMachine& machine) {
  std::vector<std::string> messages;
  std::ifstream in(TunnelLogPath(machine));
  std::string line;
  while (std::getline(in, line)) {
    // A line is kept only if its 20th character is a space; the first 20 characters are dropped
    // and shorter lines are skipped.
    if (line.size() >= 20 && line[19] == ' ') messages.push_back(line.substr(20));
  }
  return messages;
}

inline void ClearTunnelLog(SimMachine& machine) {
  std::error_code ec;
  std::filesystem::remove(TunnelLogPath(machine), ec);
}

}  // namespace varnel::sim
