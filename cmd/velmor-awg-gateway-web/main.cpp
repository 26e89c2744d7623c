/*
 * Runs the web console and turns a failed status into one line on stderr and exit code 1.
 */
#include <cstdio>

#include "cmd/velmor-awg-gateway-web/web_main.hpp"

namespace velmor {
extern const char* const kVersion;
}

int main(int argc, char** argv) {
  auto status = velmor::gatewayweb::run(argc, argv);
  if (!status) {
    std::fprintf(stderr, "velmor-awg-gateway-web %s: %s\n", velmor::kVersion, status.error().text().c_str());
    return 1;
  }
  return 0;
}
