/*
 * Each LogCapture's redirect_ is built from Record. Captured lines live in function-local statics
 * behind one static mutex, so all instances share the same list, and the constructor empties it.
 * As a result, a new capture discards lines left by an earlier one.
 */
#pragma once
// Collects this process's TunnelLog messages while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "engine/support/tunnel_log.h"

namespace varnel::test {

class LogCapture {
 public:
  LogCapture() : redirect_(&LogCapture::Record) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }
  std::vector<std::string> Messages() const {
    std::lock_guard<std::mutex> lock(Mutex());
    return Lines();
  }
  // Scans a locked copy from Messages, so a concurrent Record cannot change the list mid-scan, and
  // the whole line must match.
  bool Has(const std::string& message) const {
    for (const std::string& line : Messages()) {
      if (line == message) return true;
    }
    return false;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().clear();
  }

 private:
  static std::mutex& Mutex() {
    static std::mutex mutex;
    return mutex;
  }
  static std::vector<std::string>& Lines() {
    static std::vector<std::string> lines;
    return lines;
  }
  static void Record(const std::string& message) {
    std::lock_guard<std::mutex> lock(Mutex());
    Lines().push_back(message);
  }

  ScopedTunnelLogRedirect redirect_;
};

}  // namespace varnel::test
