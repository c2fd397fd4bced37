#pragma once
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "engine/os/process_launcher.h"

namespace varnel {

// Copies xray.exe's output stream to standard error, chunk by chunk as it arrives,
// until the child closes it. Never to the shared log.
void PumpXrayOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name);

// Copies tun2socks.exe's output stream to standard error and to the shared log, one
// entry per chunk without its trailing line breaks.
void PumpTun2SocksOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name);

// What a child wrote last on one stream, kept while its pump copies it to standard
// error: a start that failed is answered with the child's own reason.
class OutputTail {
 public:
  void Add(const char* data, std::size_t size);
  void Close();  // the stream ended
  bool closed();
  // The last line that is not blank; empty when there is none.
  std::string LastLine();

 private:
  std::mutex mutex_;
  std::string text_;  // the last few kilobytes
  bool closed_ = false;
};

// PumpXrayOutput on a detached thread that also keeps the tail in `tail`.
void StartXrayPumpKeeping(std::unique_ptr<os::OutputPipe> pipe, const std::string& name,
                          std::shared_ptr<OutputTail> tail);

using Pump = void (*)(std::unique_ptr<os::OutputPipe>, const std::string&);

// Runs `pump` on a detached thread that owns the pipe. A null pipe starts nothing; when
// no thread can be made the pipe is closed, which the child sees as a closed stream.
void StartPump(Pump pump, std::unique_ptr<os::OutputPipe> pipe, const std::string& name);

}  // namespace varnel
