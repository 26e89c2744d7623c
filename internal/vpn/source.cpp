/*
 * Finds a transport's table row and returns a pointer into the caller's vector, valid until that
 * vector changes.
 */
#include "internal/vpn/source.hpp"

#include "internal/base/text.hpp"

namespace velmor::vpn {

const Source* findSource(const std::vector<Source>& sources, std::string_view transport) {
  std::string wanted = base::toLower(base::trimSpace(transport));
  for (const auto& s : sources) {
    if (s.transport == wanted) return &s;
  }
  return nullptr;
}

}  // namespace velmor::vpn
