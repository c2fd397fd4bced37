// tunnel_service.exe: the Windows service "VarnelTunnel", or "--console" for a
// foreground run of the same pipe server.
#include <windows.h>

#include "service/win/service_host.h"

int wmain(int argc, wchar_t** argv) { return varnel::service::RunServiceProcess(argc, argv); }
