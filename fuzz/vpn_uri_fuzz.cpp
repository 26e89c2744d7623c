// Share links come from outside: decoding one must never crash, whatever
// the Base64, zlib or JSON inside.
#include <cstdint>
#include <string_view>

#include "internal/vpn/vpn_uri.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)velmor::vpn::decodeVPNURI(bytes);
  (void)velmor::vpn::configFromPayload(bytes);
  (void)velmor::vpn::inflate(bytes);
  return 0;
}
