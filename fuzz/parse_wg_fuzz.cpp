// The configuration parser must never crash; what it accepts must parse
// again to the same text; the masked copy must hide exactly the secrets; and
// putting the stored secrets back into the masked copy must give the
// configuration again, unless a public value is itself the mask, which the
// restorer must refuse rather than guess at.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/text.hpp"
#include "internal/vpn/config.hpp"

namespace {

using velmor::vpn::kSecretMask;

bool isSecret(std::string_view key) {
  return key == "PrivateKey" || key == "PresharedKey" || key == "HeaderProtectionKey";
}

// The key of a normalised "Key = value" line; empty for headers and blanks.
std::string_view keyOf(std::string_view line) {
  auto eq = line.find(" = ");
  return eq == std::string_view::npos ? std::string_view() : line.substr(0, eq);
}

// Line by line, the masked copy is the configuration with the value of every
// secret, and nothing else, replaced by the mask. Also tells whether some
// public value reads as a mask, which the restorer cannot tell from one.
bool maskedMatches(const std::string& config, const std::string& masked, bool& publicMask) {
  auto clear = velmor::base::split(config, '\n');
  auto hidden = velmor::base::split(masked, '\n');
  if (clear.size() != hidden.size()) return false;
  publicMask = false;
  for (std::size_t i = 0; i < clear.size(); ++i) {
    std::string_view key = keyOf(clear[i]);
    if (isSecret(key)) {
      if (hidden[i] != std::string(key) + " = " + std::string(kSecretMask)) return false;
      continue;
    }
    if (hidden[i] != clear[i]) return false;
    if (!key.empty() && velmor::base::trimSpace(clear[i].substr(key.size() + 3)) == kSecretMask) {
      publicMask = true;
    }
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  int generation = data[0] % 3 == 0 ? 0 : data[0] % 3 == 1 ? 2 : 3;
  auto parsed = velmor::vpn::parseWG(text, generation);
  if (!parsed) return 0;
  auto again = velmor::vpn::parseWG(parsed->config, generation);
  if (!again || again->config != parsed->config || again->masked != parsed->masked) std::abort();

  bool publicMask = false;
  if (!maskedMatches(parsed->config, parsed->masked, publicMask)) std::abort();
  // A mask standing for a public key ("DNS = ********") must be refused;
  // every other masked text must get all its secrets back.
  auto restored = velmor::vpn::restoreWGMaskedSecrets(parsed->masked, parsed->config);
  if (publicMask) {
    if (restored || restored.error().code() != "VPN_CONFIG_INVALID") std::abort();
  } else if (!restored || *restored != parsed->config) {
    std::abort();
  }
  return 0;
}
