// strellan-host < SESSION.jsonl: drives the plugin over its channels on the simulated
// machine (format in tests/sim/README.md). Exit code 0, or 2 for bad input.
#include <iostream>

#include "tests/sim/strellan_host.h"

int main() { return varnel::sim::RunStrellanHost(std::cin, std::cout, std::cerr); }
