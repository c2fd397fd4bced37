#pragma once
// strellan-host: one StrellanPlugin on our client wrapper, driven by JSON lines, with the
// real engines on the simulated machine, a simulated tunnel service and a platform
// thread of its own. The format is described in tests/sim/README.md.
#include <iosfwd>

namespace varnel::sim {

// Reads the setting and the commands from `in`, writes one JSON line per reply and event
// to `out` and diagnostics to `err`. Returns 0, or 2 for bad input.
int RunStrellanHost(std::istream& in, std::ostream& out, std::ostream& err);

}  // namespace varnel::sim
