// The OpenVPN client checks must never crash. The first byte splits the
// input into a configuration and one attached file. What the checks accept
// must read again as itself; its masked copy, with the stored secrets put
// back, must give it again; and the file the unit starts, made from it,
// must pass the same checks (so the device, routes and credentials that
// form adds never turn an accepted file into a refused or unsafe one).
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "internal/vpn/openvpn_config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t split = std::min<std::size_t>(data[0] * 4u, rest.size());
  std::string_view attachment = rest.substr(0, split);
  std::string_view text = rest.substr(split);

  auto resolved =
      velmor::vpn::resolveOpenVPNFiles(text, {{"keys/ca.crt", std::string(attachment)}});
  if (!resolved) return 0;
  auto parsed = velmor::vpn::parseOpenVPN(resolved->text);
  if (!parsed) return 0;
  auto again = velmor::vpn::parseOpenVPN(parsed->config);
  if (!again || again->config != parsed->config || again->masked != parsed->masked ||
      again->endpoint != parsed->endpoint || again->authRequired != parsed->authRequired) {
    std::abort();
  }
  auto restored = velmor::vpn::restoreOpenVPNMaskedSecrets(parsed->masked, parsed->config);
  if (!restored || *restored != parsed->config) std::abort();
  auto provider = velmor::vpn::openVPNProviderConfig("fz0", parsed->config, "/run/fz0.auth");
  auto started = velmor::vpn::parseOpenVPN(provider);
  if (!started || started->endpoint != parsed->endpoint) std::abort();
  return 0;
}
