#pragma once
#include "engine/os/system_os.h"

namespace varnel {

// Gives back what a process that ended in the middle of a tunnel session left changed
// (its undo journal): the tunnel's default routes and address, its host routes, the
// machine's routes it displaced, the sharing firewall rule, the resolver switches and
// every adapter's DNS servers and metric. Logs what it restored; what it could not
// give back stays in the journal for the next start. True when a journal was replayed.
bool ReplayUndoJournal(const os::Os& system);

// Drops what this process remembers of its changes (journal, resolver switches, guard
// session) without touching the machine or the journal file: what a killed process
// loses. The simulated machine plays a crash with it.
void ForgetTunnelProcessMemory();

}  // namespace varnel
