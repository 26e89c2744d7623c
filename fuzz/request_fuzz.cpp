// Request bodies and targets of the control API come from the socket:
// strict decoding of the largest record and the target check must never
// crash.
#include <cstdint>
#include <string_view>

#include "internal/base/http.hpp"
#include "internal/vpn/input.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  velmor::vpn::Input input;
  if (velmor::base::json::decode(text, input)) (void)velmor::vpn::ParseInput(input);
  (void)velmor::base::http::parseTarget(text);
  return 0;
}
