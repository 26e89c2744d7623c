/*
 * Fills a string from OpenSSL's generator and reports a refusal with the library's own reason.
 */
#include "internal/base/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include <fmt/format.h>

namespace velmor::base {

Result<std::string> randomBytes(std::size_t n) {
  // RAND_bytes takes an int, so larger requests are refused before the cast could change the
  // count.
  if (n > static_cast<std::size_t>(INT_MAX)) return fail("random source failed: request too large");
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    char reason[256];
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    return fail(fmt::format("random source failed: {}", reason));
  }
  return out;
}

}  // namespace velmor::base
