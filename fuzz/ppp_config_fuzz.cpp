// The PPP configuration readers must never crash. The first byte picks the
// transport. What the parser accepts must read again as itself, its masked
// copy with the stored secrets put back must give it again, and merging
// missing credentials must either be refused or leave a text that names
// each missing one by the placeholder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "internal/vpn/ppp_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const char* transport = data[0] % 2 == 0 ? "pptp" : "l2tp";
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (auto parsed = velmor::vpn::parsePPP(text, transport)) {
    auto again = velmor::vpn::parsePPP(parsed->config, transport);
    if (!again || again->config != parsed->config || again->masked != parsed->masked) std::abort();
    auto restored = velmor::vpn::restorePPPMaskedSecrets(parsed->masked, parsed->config, transport);
    if (!restored || *restored != parsed->config) std::abort();
  }
  if (auto resolved = velmor::vpn::resolvePPPInputs(text, transport, velmor::vpn::Manual{})) {
    for (const auto& missing : resolved->requiredInputs) {
      std::string wanted =
          "\"" + missing + "\":\"" + std::string(velmor::vpn::kPendingInput) + "\"";
      if (resolved->text.find(wanted) == std::string::npos) std::abort();
    }
  }
  return 0;
}
