// The web console's entry: first-time initialisation and the service.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace velmor::gatewayweb {

// Creates the web state directory (credential, TLS key and self-signed
// certificate) owned by uid:gid and returns the initial password. Needs
// root; never touches an existing path; leaves nothing behind on failure.
[[nodiscard]] base::Result<std::string> Initialize(const std::string& stateDir, const std::string& hosts,
                                                   long long uid, long long gid);

[[nodiscard]] base::Status run(int argc, char** argv);

}  // namespace velmor::gatewayweb
