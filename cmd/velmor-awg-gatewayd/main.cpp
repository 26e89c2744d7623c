/*
 * Runs the daemon or its reload client and reports a failed status on stderr with exit code 1.
 */
#include <cstdio>

#include "cmd/velmor-awg-gatewayd/daemon.hpp"

namespace velmor {
extern const char* const kVersion;
}

int main(int argc, char** argv) {
  auto status = velmor::gatewayd::run(argc, argv);
  if (!status) {
    std::fprintf(stderr, "velmor-awg-gatewayd %s: %s\n", velmor::kVersion, status.error().text().c_str());
    return 1;
  }
  return 0;
}
