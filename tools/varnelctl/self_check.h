#pragma once
#include <optional>
#include <ostream>
#include <string>

#include "engine/os/system_os.h"

namespace varnel::ctl {

// Reports what a tunnel connect would find on this machine: the external programs,
// their data files, the core's version, the command interpreter and the log.
// Returns 0 when everything a connect needs is present, 1 otherwise.
int RunSelfCheck(os::Os& system, std::ostream& out);

// Whether the core that printed `version_line` ("Xray 26.1.13 (...)") accepts routing
// rules on the "process" field, which blocked applications become (from 26.1.13);
// absent when the line names no version.
std::optional<bool> CoreAcceptsProcessRules(const std::string& version_line);

}  // namespace varnel::ctl
