#pragma once
#include <memory>
#include <string>

#include "engine/os/process_launcher.h"

namespace varnel {

// Copies xray.exe's output stream to standard error, chunk by chunk as it arrives,
// until the child closes it. Never to the shared log.
void PumpXrayOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name);

// Copies tun2socks.exe's output stream to standard error and to the shared log, one
// entry per chunk without its trailing line breaks.
void PumpTun2SocksOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name);

using Pump = void (*)(std::unique_ptr<os::OutputPipe>, const std::string&);

// Runs `pump` on a detached thread that owns the pipe. A null pipe starts nothing; when
// no thread can be made the pipe is closed, which the child sees as a closed stream.
void StartPump(Pump pump, std::unique_ptr<os::OutputPipe> pipe, const std::string& name);

}  // namespace varnel
