// Machines without the Windows service control manager have no tunnel service.
#include "ipc/service_link.h"

namespace varnel::ipc {
namespace {

constexpr std::uint32_t kErrorFileNotFound = 2;

class NoServiceLink : public ServiceLink {
 public:
  std::unique_ptr<ServiceManagerHandle> OpenManager() override { return nullptr; }
  std::uint32_t WaitForPipe(std::uint32_t) override { return kErrorFileNotFound; }
  std::unique_ptr<PipeClientStream> OpenPipe(std::uint32_t* error) override {
    *error = kErrorFileNotFound;
    return nullptr;
  }
  void Sleep(std::uint32_t) override {}
  std::uint64_t NowMs() override { return 0; }
};

}  // namespace

ServiceLink& SystemServiceLink() {
  static NoServiceLink link;
  return link;
}

}  // namespace varnel::ipc
