/*
 * Copies a child process's output stream to standard error on a detached thread that owns the
 * pipe; the tun2socks pump also writes each chunk to the shared log. Each pump calls Read until it
 * returns 0, then returns and drops the pipe. For xray, a shared OutputTail also keeps the last
 * 4096 bytes. A caller can read the last non-blank line from it once closed() reports that the
 * stream ended.
 */
#include "engine/tunnel/output_pumps.h"

#include <cstring>
#include <iostream>
#include <system_error>
#include <thread>

#include "engine/support/tunnel_log.h"

namespace varnel {
namespace {

constexpr std::size_t kChunk = 4096;
constexpr std::size_t kTailBytes = 4096;

}  // namespace

void OutputTail::Add(const char* data, std::size_t size) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.append(data, size);
  // Keeps only the newest kTailBytes: with 4000 bytes held and 200 added, the first 104 are
  // erased.
  if (text_.size() > kTailBytes) text_.erase(0, text_.size() - kTailBytes);
}

void OutputTail::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

bool OutputTail::closed() {
  std::lock_guard<std::mutex> lock(mutex_);
  return closed_;
}

std::string OutputTail::LastLine() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t end = text_.size();
  // Walks back one line at a time past blank ones: for "abc\r\n" the empty pieces after "\n" and
  // after "\r" are skipped and "abc" is returned.
  while (end > 0) {
    const std::size_t start = text_.find_last_of("\r\n", end - 1);
    const std::size_t first = start == std::string::npos ? 0 : start + 1;
    const std::string line = text_.substr(first, end - first);
    if (line.find_first_not_of(" \t") != std::string::npos) return line;
    if (start == std::string::npos) break;
    end = start;
  }
  return std::string();
}

void PumpXrayOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name) {
  if (!pipe) return;
  // One byte more than a chunk, for the zero written after it.
  char buffer[kChunk + 1];
  for (std::size_t got; (got = pipe->Read(buffer, kChunk)) > 0;) {
    buffer[got] = '\0';
    // The chunk as a C string: up to its first zero byte.
    std::cerr << "[Xray " << name << "] " << buffer << std::flush;
  }
}

void PumpTun2SocksOutput(std::unique_ptr<os::OutputPipe> pipe, const std::string& name) {
  if (!pipe) return;
  char buffer[kChunk];
  for (std::size_t got; (got = pipe->Read(buffer, kChunk)) > 0;) {
    std::string text(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    // A chunk made only of line breaks logs nothing.
    if (text.empty()) continue;
    std::cerr << "[Tun2Socks " << name << "] " << text << std::endl;
    TunnelLog("[tun2socks " + name + "] " + text);
  }
}

void StartXrayPumpKeeping(std::unique_ptr<os::OutputPipe> pipe, const std::string& name,
                          std::shared_ptr<OutputTail> tail) {
  if (!pipe) {
    tail->Close();
    return;
  }
  // The lambda holds its own copy of the shared tail, which keeps it alive after the caller lets
  // go.
  auto pump = [name, tail](std::unique_ptr<os::OutputPipe> owned) {
    char buffer[kChunk + 1];
    for (std::size_t got; (got = owned->Read(buffer, kChunk)) > 0;) {
      buffer[got] = '\0';
      tail->Add(buffer, got);
      std::cerr << "[Xray " << name << "] " << buffer << std::flush;
    }
    // Close is reached on every path (end of stream, null pipe, failed thread start), so closed()
    // turns true in each case.
    tail->Close();
  };
  try {
    std::thread(pump, std::move(pipe)).detach();
  } catch (const std::system_error&) {
    tail->Close();
  }
}

void StartPump(Pump pump, std::unique_ptr<os::OutputPipe> pipe, const std::string& name) {
  if (!pipe) return;
  try {
    std::thread([pump, name](std::unique_ptr<os::OutputPipe> owned) { pump(std::move(owned), name); },
                std::move(pipe))
        .detach();
  } catch (const std::system_error&) {
    // The pipe went with the failed thread's arguments: closed.
  }
}

}  // namespace varnel
