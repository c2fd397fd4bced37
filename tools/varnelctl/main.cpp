#include <cstring>
#include <iostream>

#include "engine/os/system_os.h"
#include "tools/varnelctl/self_check.h"

namespace {

int Usage() {
  std::cerr << "usage: varnelctl selfcheck\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Usage();
  if (std::strcmp(argv[1], "selfcheck") == 0) {
    return varnel::ctl::RunSelfCheck(varnel::os::SystemOs(), std::cout);
  }
  return Usage();
}
