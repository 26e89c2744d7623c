/*
 * Tests the two pure functions behind a failover pass on hand-built values, so no service, clock
 * or router takes part. The first test turns a list of tunnels into sorted candidate names and
 * their readiness. The second gives such names and readiness, with strike counts and a route, to
 * the choice of egress and compares only the name that comes back.
 */
#include "internal/awggateway/failover.hpp"

#include <gtest/gtest.h>

namespace velmor::awggateway {
namespace {

// The defaults describe a tunnel that qualifies as a candidate, so a call spells out only where it
// departs from that.
vpn::Tunnel tunnel(const std::string& name, std::optional<std::int64_t> age, bool active = true,
                   bool autostart = true, const std::string& transport = "amneziawgv3") {
  vpn::Tunnel t;
  t.name = name;
  t.transport = transport;
  t.active = active;
  t.autostart = autostart;
  t.handshakeAgeSeconds = age;
  return t;
}

TEST(Failover, CandidatesAreActiveAmneziaUplinksThatStartAtBootReadyWithinThreeMinutes) {
  // An age of 180 still counts as ready and 181 no longer does. A tunnel that is not ready stays
  // among the names, while the last four fail on activity, autostart or transport and appear in
  // neither result.
  auto got = failoverCandidates({tunnel("up3", 180), tunnel("up1", 181), tunnel("up2", std::nullopt),
                                 tunnel("awg2", 5, true, true, "amneziawg"), tunnel("stopped", 1, false),
                                 tunnel("manual", 1, true, false), tunnel("wg0", 1, true, true, "wireguard"),
                                 tunnel("ovpn", 1, true, true, "openvpn")});
  EXPECT_EQ(got.names, (std::vector<std::string>{"awg2", "up1", "up2", "up3"}));
  EXPECT_EQ(got.ready, (std::map<std::string, bool>{{"awg2", true}, {"up1", false}, {"up2", false}, {"up3", true}}));
}

TEST(Failover, SelectServerEgress) {
  const std::vector<std::string> names{"a", "b", "c"};
  struct Case {
    std::string why;
    std::string current, preferred;
    std::map<std::string, bool> ready;
    std::map<std::string, int> strikes;
    std::string want;
  };
  // A name absent from the ready map counts as not ready and one absent from the strikes as having
  // none, so "gone" stays put at first and moves to a once it has three strikes.
  const std::vector<Case> cases{
      {"ready stays", "a", "a", {{"a", true}, {"b", true}}, {}, "a"},
      {"two strikes stay", "a", "a", {{"a", false}, {"b", true}}, {{"a", 2}}, "a"},
      {"third strike moves to the first ready", "a", "a", {{"a", false}, {"b", false}, {"c", true}}, {{"a", 3}}, "c"},
      {"more strikes move too", "b", "b", {{"a", true}, {"b", false}, {"c", true}}, {{"b", 7}}, "a"},
      {"no ready alternative stays", "a", "a", {{"a", false}, {"b", false}}, {{"a", 5}}, "a"},
      {"strikes of a ready uplink do not count", "a", "a", {{"a", true}, {"b", true}}, {{"a", 3}}, "a"},
      {"back to the preferred at once", "b", "a", {{"a", true}, {"b", true}}, {}, "a"},
      {"preferred not ready keeps the alternative", "b", "a", {{"a", false}, {"b", true}}, {{"a", 9}}, "b"},
      {"empty preferred counts as the current", "a", "", {{"a", false}, {"b", true}}, {{"a", 3}}, "b"},
      {"system current never moves", "@system", "a", {{"a", true}}, {}, "@system"},
      {"system egress stays", "@system:wan2", "@system:wan2", {{"a", true}}, {{"@system:wan2", 3}}, "@system:wan2"},
      {"current on system, preferred tunnel", "@system", "", {{"a", true}}, {}, "@system"},
      {"unknown current without strikes stays", "gone", "gone", {{"a", true}}, {}, "gone"},
      {"unknown current with strikes moves", "gone", "gone", {{"a", true}}, {{"gone", 3}}, "a"},
  };
  for (const auto& c : cases) {
    ServerRoute route;
    route.egressInterface = c.current;
    route.preferredEgressInterface = c.preferred;
    EXPECT_EQ(selectServerEgress(names, c.ready, c.strikes, route), c.want) << c.why;
  }
}

}  // namespace
}  // namespace velmor::awggateway
