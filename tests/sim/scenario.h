#pragma once
// One tunnel session on a fresh simulated machine, described as JSON and reported as
// JSON: the engine of the deliverables, the simulated network and stub children, and
// faults placed in time or on a command. The format is documented in README.md here.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace varnel::sim {

// One "probes" entry: where the program's packet went at that moment.
struct ProbeResult {
  std::optional<std::uint64_t> at_ms;  // absent: skipped (the session never connected)
  std::string app;
  std::string proto;
  std::string dst;
  std::uint16_t port = 0;
  bool inbound = false;
  std::string verdict = "skipped";  // "tunnel", "clear", "blocked" or "skipped"
  std::string via;                  // the adapter; empty when blocked or skipped
  std::string by;                   // the filter that decided, or "no route"
};

struct ScenarioReport {
  bool connected = false;
  std::optional<std::uint64_t> connected_at_ms;
  int exit_callbacks = 0;
  std::string start_error;
  std::vector<std::string> commands;
  std::vector<std::string> unknown_commands;
  std::vector<std::string> launches;
  std::vector<std::string> log;
  nlohmann::json machine_before;
  nlohmann::json machine_after;
  // What the session left that was not meant to stay: "+ line" appeared, "- line" went.
  // A session that ended by itself (no stop asked) is also checked as it ended, its lines
  // then headed "at its own end: ".
  std::vector<std::string> residue;
  bool ended_alone = false;
  // The packet filter's providers, sublayers and filters when the first stop was asked
  // while connected; empty otherwise.
  std::vector<std::string> connected_filters;
  // With "crash_at_change": the kinds of the machine changes the engine's process asked
  // for, in order, up to its death ("route add", "file write", ...).
  std::vector<std::string> changes;
  bool active = false;
  bool connected_flag = false;
  bool stopping = false;
  std::vector<std::string> children_left;  // stub children still running at the end
  // Files the session's Xray created where its configuration said, from the system
  // drive's root ("Windows/System32/x.sock").
  std::vector<std::string> xray_wrote;
  std::uint64_t stop_returned_ms = 0;      // engine time the stop request took, 0 without one
  // Engine times from the start request: the first stop request, the moment after it
  // when the tunnel's default routes and address were gone, the first exit callback.
  std::optional<std::uint64_t> stop_requested_at_ms;
  std::optional<std::uint64_t> tunnel_gone_at_ms;
  std::optional<std::uint64_t> exit_callback_at_ms;
  // When the engine's process was killed; the residue is then the machine after a
  // new engine started.
  std::optional<std::uint64_t> crashed_at_ms;
  std::vector<ProbeResult> probes;  // in the order given
};

// Checks the scenario's shape; the error names the first fault found.
bool ValidateScenario(const nlohmann::json& scenario, std::string* error);

// Runs a valid scenario (relative "config_file" paths are read from `base_dir`).
ScenarioReport RunScenario(const nlohmann::json& scenario, const std::string& base_dir = ".");

nlohmann::json ReportToJson(const ScenarioReport& report);

}  // namespace varnel::sim
