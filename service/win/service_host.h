#pragma once
#include <windows.h>

namespace varnel::service {

// Entry point handed to the service control dispatcher; the arguments are ignored.
void WINAPI ServiceMain(DWORD argc, LPWSTR* argv);
// Registered for "VarnelTunnel"; acts on SERVICE_CONTROL_STOP only.
void WINAPI ServiceControlHandler(DWORD control);
// Serves the pipe in the foreground until Enter (or the end of input); false when the
// server could not start.
bool RunConsoleMode();

// The process entry: "--console" as the first argument runs the console mode, anything
// else hands the process to the service control dispatcher.
int RunServiceProcess(int argc, wchar_t** argv);

}  // namespace varnel::service
