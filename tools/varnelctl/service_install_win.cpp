/*
 * Registers and removes the tunnel service through the Windows service control manager. Install
 * checks that tunnel_service.exe sits beside this program and creates the service with a quoted
 * path. Configure then sets the service's description, recovery actions, SID type and access list,
 * and if a required step fails the new service is deleted again. Install finally makes the logs
 * and state folders under ProgramData. Uninstall asks a running service to stop, waits for it and
 * then deletes it.
 */
#include "tools/varnelctl/service_install.h"

#include <windows.h>
#include <sddl.h>

#include <ostream>
#include <string>
#include <vector>

#include "engine/os/win/local_memory.h"
#include "engine/os/win/win_os.h"
#include "engine/os/win/win_process.h"
#include "engine/support/machine_folders.h"
#include "ipc/command.h"
#include "ipc/win/sc_handle.h"

namespace varnel::ctl {
namespace {

constexpr wchar_t kDisplayName[] = L"Varnel Tunnel";
constexpr wchar_t kDescription[] =
    L"Carries this computer's traffic through the Varnel VPN tunnel and restores the network afterwards.";
// The system and the administrators: everything. Interactive users: query the
// configuration and the status, start, stop and interrogate (the application starts
// the service on demand and restarts one that stopped answering), read its security.
constexpr wchar_t kServiceSddl[] =
    L"D:(A;;CCLCSWRPWPDTLOCRSDRCWDWO;;;SY)(A;;CCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;CCLCSWRPWPDTLOCRRC;;;IU)";

using ServiceHandle = ipc::win::ScHandle;

// GetLastError is read when the text is built, so callers build it straight after the failing
// call.
std::string ErrorText(const char* what) { return std::string(what) + " failed (error " + std::to_string(GetLastError()) + ")"; }

bool Configure(SC_HANDLE service, std::ostream& err) {
  // The cast is needed only because the structure's field is not const.
  SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(kDescription)};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &description)) {
    err << "varnelctl: " << ErrorText("setting the description") << std::endl;
    return false;
  }
  // Restarted after a failure: its first start replays what a crash left on the network.
  SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 60000}};
  SERVICE_FAILURE_ACTIONSW failure{};
  failure.dwResetPeriod = 86400;
  failure.cActions = 3;
  failure.lpsaActions = actions;
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
    err << "varnelctl: " << ErrorText("setting the recovery actions") << std::endl;
    return false;
  }
  // Its own SID (NT SERVICE\VarnelTunnel) lets access lists name the service alone;
  // nothing depends on it yet, so a system without it (Wine) only hears of it.
  SERVICE_SID_INFO sid{SERVICE_SID_TYPE_UNRESTRICTED};
  if (!ChangeServiceConfig2W(service, SERVICE_CONFIG_SERVICE_SID_INFO, &sid)) {
    err << "varnelctl: warning: " << ErrorText("setting the service SID") << std::endl;
  }
  // The system allocates the converted descriptor, and LocalMemory holds it until Configure
  // returns.
  PSECURITY_DESCRIPTOR raw = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceSddl, SDDL_REVISION_1, &raw, nullptr)) {
    err << "varnelctl: " << ErrorText("building the service's access list") << std::endl;
    return false;
  }
  os::win::LocalMemory descriptor(raw);
  if (!SetServiceObjectSecurity(service, DACL_SECURITY_INFORMATION, descriptor.get())) {
    err << "varnelctl: " << ErrorText("setting the service's access list") << std::endl;
    return false;
  }
  return true;
}

}  // namespace

int InstallServiceCommand(std::ostream& out, std::ostream& err) {
  os::win::WinPaths paths;
  const std::optional<std::filesystem::path> folder = paths.ExecutableDirectory(false);
  if (!folder) {
    err << "varnelctl: cannot read this program's folder" << std::endl;
    return 1;
  }
  const std::filesystem::path program = *folder / "tunnel_service.exe";
  if (GetFileAttributesW(program.c_str()) == INVALID_FILE_ATTRIBUTES) {
    err << "varnelctl: tunnel_service.exe is not beside varnelctl.exe" << std::endl;
    return 1;
  }
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (manager.get() == nullptr) {
    err << "varnelctl: " << ErrorText("opening the service control manager") << " (run from an elevated prompt)"
        << std::endl;
    return 1;
  }
  // Quoting keeps a folder path that contains spaces from being split when the manager runs the
  // command line.
  const std::wstring command_line = L"\"" + program.wstring() + L"\"";
  ServiceHandle service(CreateServiceW(manager.get(), ipc::kServiceNameW, kDisplayName, SERVICE_ALL_ACCESS,
                                       SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                       command_line.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (service.get() == nullptr) {
    err << "varnelctl: " << ErrorText("creating the service") << std::endl;
    return 1;
  }
  // Deleting the half-configured service lets a rerun of install create it afresh instead of
  // failing on an existing name.
  if (!Configure(service.get(), err)) {
    DeleteService(service.get());
    return 1;
  }
  for (const char* name : {"logs", "state"}) {
    std::vector<std::filesystem::path> moved;
    // Any paths the helper moved aside are reported one line each before the next folder is
    // handled.
    if (!EnsureVarnelFolder(paths, name, &moved)) {
      err << "varnelctl: cannot make C:\\ProgramData\\Varnel\\" << name << std::endl;
      return 1;
    }
    for (const std::filesystem::path& level : moved) {
      out << "moved aside " << level.string() << ": it was not the system's" << std::endl;
    }
  }
  out << "installed VarnelTunnel: " << os::win::WideToUtf8(command_line.c_str(), command_line.size()) << std::endl;
  return 0;
}

int UninstallServiceCommand(std::ostream& out, std::ostream& err) {
  // Connect access is enough here; the rights that matter are requested when the service itself is
  // opened.
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (manager.get() == nullptr) {
    err << "varnelctl: " << ErrorText("opening the service control manager") << std::endl;
    return 1;
  }
  ServiceHandle service(OpenServiceW(manager.get(), ipc::kServiceNameW, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (service.get() == nullptr) {
    err << "varnelctl: " << ErrorText("opening the service") << std::endl;
    return 1;
  }
  SERVICE_STATUS status{};
  // The wait runs only when the stop was accepted or the service was already stopped. It polls up
  // to 200 times at 100 ms, about 20 seconds in all, and ends early once the service reports
  // stopped or a query fails. Any other stop failure skips the wait and goes straight to deletion.
  if (ControlService(service.get(), SERVICE_CONTROL_STOP, &status) || GetLastError() == ERROR_SERVICE_NOT_ACTIVE) {
    for (int waited = 0; waited < 200 && QueryServiceStatus(service.get(), &status) &&
                         status.dwCurrentState != SERVICE_STOPPED;
         ++waited) {
      Sleep(100);
    }
  }
  if (!DeleteService(service.get())) {
    err << "varnelctl: " << ErrorText("removing the service") << std::endl;
    return 1;
  }
  out << "removed VarnelTunnel; C:\\ProgramData\\Varnel stays" << std::endl;
  return 0;
}

}  // namespace varnel::ctl
