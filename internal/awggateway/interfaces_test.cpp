/*
 * Checks the parsing overload of publicAddress against a fixed set of interfaces and a table of
 * route listings, so no command is run. The cases cover the order of metrics, defaults that are
 * passed over, and input that yields no address.
 */
#include <gtest/gtest.h>

#include "internal/awggateway/uplinks.hpp"

namespace velmor::awggateway {
namespace {

// The order of wan0's addresses matters: two unusable ones come first, then two usable ones, so a
// result shows both that the former are skipped and that the first of the latter wins.
std::map<std::string, Interface> router() {
  std::map<std::string, Interface> m;
  m["wan0"] = Interface{"wan0", {"fe80::1/64", "169.254.3.4/16", "203.0.113.2/24", "203.0.113.9/24"}, true, false};
  m["lan0"] = Interface{"lan0", {"192.168.10.1/24"}, true, false};
  m["lo"] = Interface{"lo", {"127.0.0.1/8", "::1/128"}, true, false};
  m["v6only"] = Interface{"v6only", {"2001:db8::2/64"}, true, false};
  return m;
}

// In the case with metrics 1 and 5, v6only is tried first and has no IPv4 address, so the search
// moves on to wan0. A route without a metric counts as 0 and therefore beats 100.
TEST(PublicAddress, IsTheFirstOutsideIPv4AddressOfTheDefaultRoutesDevice) {
  struct Case {
    const char* why;
    const char* routes;
    const char* want;
  } cases[] = {
      {"one default route: past the link-local and IPv6 addresses",
       R"([{"dst":"default","gateway":"203.0.113.1","dev":"wan0","flags":[]}])", "203.0.113.2"},
      {"the lowest metric wins, an absent one being zero",
       R"([{"dst":"default","dev":"wan0","metric":100},{"dst":"default","dev":"lan0"}])", "192.168.10.1"},
      {"the lowest metric wins whatever the order",
       R"([{"dst":"default","dev":"lan0","metric":200},{"dst":"default","dev":"wan0","metric":10}])", "203.0.113.2"},
      {"past a lower metric whose device has no outside IPv4 address",
       R"([{"dst":"default","dev":"v6only","metric":1},{"dst":"default","dev":"wan0","metric":5}])", "203.0.113.2"},
      {"past a default that forwards nothing",
       R"([{"type":"unreachable","dst":"default","dev":"lo","metric":1},{"dst":"default","dev":"lan0","metric":9}])",
       "192.168.10.1"},
      {"no default route", "[]", ""},
      {"a route that is not the default is not it", R"([{"dst":"10.0.0.0/8","dev":"lan0"}])", ""},
      {"a device the router does not list", R"([{"dst":"default","dev":"gone0"}])", ""},
      {"only loopback addresses", R"([{"dst":"default","dev":"lo"}])", ""},
      {"only a default that forwards nothing", R"([{"type":"prohibit","dst":"default","dev":"wan0"}])", ""},
      {"only IPv6 addresses", R"([{"dst":"default","dev":"v6only"}])", ""},
      {"an answer that is no list", R"({"dst":"default","dev":"wan0"})", ""},
      {"no answer at all", "", ""},
  };
  const auto interfaces = router();
  // EXPECT_EQ lets the remaining cases run after a mismatch, and the case's description tells
  // which one failed.
  for (const auto& c : cases) EXPECT_EQ(publicAddress(c.routes, interfaces), c.want) << c.why;
}

}  // namespace
}  // namespace velmor::awggateway
