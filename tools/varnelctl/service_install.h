#pragma once
#include <iosfwd>

namespace varnel::ctl {

// "varnelctl service install": registers tunnel_service.exe from varnelctl's own folder
// as the VarnelTunnel service (demand start, restarted after a failure so the journal's
// replay runs, a service SID, interactive users allowed to query, start and stop it)
// and makes the machine's ProgramData\Varnel folders. Needs an elevated prompt.
int InstallServiceCommand(std::ostream& out, std::ostream& err);
// "varnelctl service uninstall": stops the service and removes it; the folders stay.
int UninstallServiceCommand(std::ostream& out, std::ostream& err);

}  // namespace varnel::ctl
