// The one source of randomness of both programs: OpenSSL's CSPRNG. Salts,
// session tokens, temporary file names and certificate serials all come
// from here, so that no code reaches for a weaker generator.
#pragma once

#include <cstddef>
#include <string>

#include "internal/base/error.hpp"

namespace velmor::base {

// `n` bytes from the cryptographic random source; "random source failed"
// (with OpenSSL's reason) when it cannot deliver.
[[nodiscard]] Result<std::string> randomBytes(std::size_t n);

}  // namespace velmor::base
