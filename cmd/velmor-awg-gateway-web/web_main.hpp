// The web console's entry: the command line, then first-time
// initialisation (internal/awggatewayweb/initialize.hpp) or the service.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace velmor::gatewayweb {

[[nodiscard]] base::Status run(int argc, char** argv);

}  // namespace velmor::gatewayweb
