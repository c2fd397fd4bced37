#pragma once
// The "machine" part of a scenario: building the simulated machine from it, checking
// its shape, and describing a machine back in the same shape.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/sim/sim_machine.h"

namespace varnel::sim {

// Whole and not negative, however the parser typed it.
inline bool IsUnsigned(const nlohmann::json& value) {
  return value.is_number_unsigned() || (value.is_number_integer() && value.get<std::int64_t>() >= 0);
}

// Empty when `machine` is well formed; else what is wrong, with its place.
std::string CheckScenarioMachine(const nlohmann::json& machine);
// "{app}" in a process image stands for `app_dir`.
void BuildScenarioMachine(const nlohmann::json& machine, const std::string& app_dir, SimMachine& target);

// Xray's statistics queries answer 1200 bytes up and 3400 down.
void AnswerStatsQueries(SimMachine& machine);

// Files the programs keep under ProgramData\Varnel\state, relative to ProgramData.
std::vector<std::string> ProgramDataFiles(SimMachine& machine);
// The machine as sorted lines of facts (network, firewall, running processes).
std::vector<std::string> ScenarioStateLines(SimMachine& machine);
// The machine in the scenario's own shape.
nlohmann::json ScenarioMachineJson(SimMachine& machine);

}  // namespace varnel::sim
