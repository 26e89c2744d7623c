// The configuration parser must never crash, and what it accepts must parse
// again to the same text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "internal/vpn/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  int generation = data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 2 : 3;
  auto parsed = velmor::vpn::parseWG(text, generation);
  if (!parsed) return 0;
  auto again = velmor::vpn::parseWG(parsed->config, generation);
  if (!again || again->config != parsed->config || again->masked != parsed->masked) std::abort();
  auto restored = velmor::vpn::restoreWGMaskedSecrets(parsed->masked, parsed->config);
  if (!restored || *restored != parsed->config) std::abort();
  return 0;
}
