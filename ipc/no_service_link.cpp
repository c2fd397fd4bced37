// Machines without the Windows service control manager have no tunnel service.
#include <chrono>
#include <thread>

#include "ipc/service_link.h"

namespace varnel::ipc {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;

// A link with no service manager: every service and pipe query reports absence, while Sleep and
// NowMs still work, so waiting code behaves as it does on a real machine.
class NoServiceLink : public ServiceLink {
 public:
  std::unique_ptr<ServiceManagerHandle> OpenManager() override { return nullptr; }
  // Error 2 is the system's file-not-found code, so waiting for the pipe and opening it both look
  // like a missing pipe.
  std::uint32_t WaitForPipe(std::uint32_t) override { return kErrorFileNotFound; }
  std::unique_ptr<PipeClientStream> OpenPipe(std::uint32_t* error) override {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  // nullopt rather than 0, so the service reads as not installed, not as installed and stopped.
  std::optional<std::uint32_t> ServiceProcessId() override { return std::nullopt; }
  void Sleep(std::uint32_t ms) override {
    if (ms == 0) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
  }
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

}  // namespace

ServiceLink& SystemServiceLink() {
  // A function-local static, built on the first call and then shared by every caller.
  static NoServiceLink link;
  return link;
}

}  // namespace varnel::ipc
