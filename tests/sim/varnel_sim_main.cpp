// varnel-sim SCENARIO.json: runs one tunnel session on the simulated machine and prints
// its report as JSON. Exit code 0 when the run completed, 2 for a bad scenario.
#include <fstream>
#include <iostream>
#include <sstream>

#include "tests/sim/scenario.h"

// Reads the scenario file whole, parses it without exceptions, validates it and checks that any
// config_file it names can be opened, then runs it and prints the report indented by two spaces.
// Each failure before the run writes one line to stderr and returns 2.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: varnel-sim SCENARIO.json" << std::endl;
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "varnel-sim: cannot read " << argv[1] << std::endl;
    return 2;
  }
  std::ostringstream text;
  text << in.rdbuf();
  // The false flag makes parse return a discarded value instead of throwing on bad text.
  const nlohmann::json scenario = nlohmann::json::parse(text.str(), nullptr, false);
  if (scenario.is_discarded()) {
    std::cerr << "varnel-sim: " << argv[1] << " is not JSON" << std::endl;
    return 2;
  }
  std::string error;
  if (!varnel::sim::ValidateScenario(scenario, &error)) {
    std::cerr << "varnel-sim: bad scenario: " << error << std::endl;
    return 2;
  }
  std::string base = argv[1];
  const size_t slash = base.find_last_of('/');
  // The scenario's folder is the base for relative paths: "runs/a.json" gives "runs", and a bare
  // "a.json" gives ".".
  base = slash == std::string::npos ? "." : base.substr(0, slash);
  if (scenario.contains("config_file")) {
    std::string file = scenario["config_file"].get<std::string>();
    // Only a name starting with '/' is used as it stands; anything else is joined to base.
    if (file.empty() || file[0] != '/') file = base + "/" + file;
    if (!std::ifstream(file)) {
      std::cerr << "varnel-sim: bad scenario: cannot read config_file " << file << std::endl;
      return 2;
    }
  }
  const varnel::sim::ScenarioReport report = varnel::sim::RunScenario(scenario, base);
  std::cout << varnel::sim::ReportToJson(report).dump(2) << std::endl;
  return 0;
}
