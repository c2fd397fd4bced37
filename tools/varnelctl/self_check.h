#pragma once
#include <ostream>

#include "engine/os/system_os.h"

namespace varnel::ctl {

// Reports what a tunnel connect would find on this machine: the external programs,
// their data files, the core's version, the command interpreter and the log.
// Returns 0 when everything a connect needs is present, 1 otherwise.
int RunSelfCheck(os::Os& system, std::ostream& out);

}  // namespace varnel::ctl
