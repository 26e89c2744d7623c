// A modelled router: a command runner whose state is a small Linux router,
// so that tests of routing, firewall and unit code run real operations and
// compare the router's state before and after instead of checking calls.
//
// It answers `ip`, `nft`, `systemctl`, `awg`/`wg`, `awg-quick`/`wg-quick`,
// `ss`, `openvpn --config F --show-tls` and `journalctl` with the output
// shapes and exit statuses of the real tools (iproute2 6.1, nftables 1.0.6;
// router_contract_test keeps it honest) and of the simulated router's
// systemctl, awg and awg-quick (tools/simrouter).
//
// Units: `systemctl is-active|is-enabled UNIT...` (a line per unit in the
// order asked, "inactive" for a unit that is not installed; exit status 0
// when any is active or enabled, else 3 or 1; is-enabled stops at the
// first unit that is not installed with systemctl's message, as systemd
// 252 does),
// `enable|disable [--now]`, `start`, `stop`, `restart` of one unit and
// `daemon-reload`. Tunnels: `awg|wg show N public-key|listen-port|endpoints|
// latest-handshakes|transfer|allowed-ips|dump` and `show all dump`, which
// lists the tunnels of `wg-quick@` to wg and every other template's to awg,
// sorted by name; a dump prints wg(8)'s fields, private and preshared keys
// included. testdata/tunnel_observation.json holds these answers, and the
// simulated router's to the same scenario (tunnel_observation_test.cpp and
// tests/integration/test_simrouter_observation.py play it).
//
// `iptables-legacy` clean-up calls fail to start: this router has none.
// A call it does not model fails the running test (ADD_FAILURE) and returns
// an error, so that a double never answers something it does not know.
//
// The templates openvpn-client@, velmor-pptp-client@ and velmor-l2tp-client@
// read their provider files (refusing one the unit could not start, with
// a journal line) and bring up a link that has an address once the far
// end hands one out (setDialOutcome); `journalctl -u UNIT --since @S -n N
// --no-pager -o cat` answers the lines their units wrote, at `now`.
//
// Links are veth pairs, `lo` and the interfaces of running tunnel units;
// none has an IPv6 link-local address (addrgenmode none). The local table
// serves lookups (`ip route get`) only and is never listed.
//
// Thread-safe: every public operation takes one mutex.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/command_runner.hpp"
#include "internal/base/error.hpp"

namespace velmor::testing {

namespace model {
struct State;
}

struct RouterModelOptions {
  // Installed unit templates that run a tunnel, each with the directory of
  // its `<name>.conf` files: "velmor-awg-v3@" -> "/tmp/x/etc/amnezia/amneziawg-v3".
  std::map<std::string, std::string> templates;
  // Other installed unit files by name, e.g. "velmor-pptp-server@.service"
  // or "nginx.service"; their instances start without touching links.
  std::vector<std::string> units = {};
  // The clock of `awg show` handshake times, Unix seconds.
  std::int64_t now = 1'700'000'000;
};

class RouterModel final : public base::CommandRunner {
 public:
  // The router starts with `lo` up (127.0.0.1/8, ::1/128), the default
  // rules and empty main tables; no nftables table, no unit running.
  explicit RouterModel(RouterModelOptions options = {});
  ~RouterModel() override;

  base::CommandOutput Run(const base::Context& ctx, const std::string& program,
                          const std::vector<std::string>& args) override;

  // Seeding: runs "program arg ..." split at blanks. A failure fails the
  // running test too and is returned.
  base::Status run(std::string_view commandLine);

  // --- knobs for what no command sets ---------------------------------
  // Handshake age of a running tunnel's peers (all peers when `peerKey` is
  // empty); nullopt means "never shook hands". Without a knob a peer with
  // an endpoint shook hands one second ago and one without never did.
  void setHandshakeAge(const std::string& tunnel, std::optional<std::int64_t> ageSeconds,
                       const std::string& peerKey = "");
  // Received and sent bytes that every peer of the tunnel reports (0 and 0
  // without a knob).
  void setTransfer(const std::string& tunnel, std::uint64_t rx, std::uint64_t tx);
  // A listening socket of some other program: protocol "udp" or "tcp",
  // local address as ss prints it ("0.0.0.0", "[::]", "127.0.0.1", "*").
  void addListener(const std::string& protocol, const std::string& address, int port);
  // What the far end of the OpenVPN or PPP tunnel does when its unit
  // starts: hands out `address` ("10.77.0.2/24" without a knob), or, with
  // none, never lets the tunnel come up; either way the unit writes the
  // lines of `journal` to the journal.
  // With `failsStart` the unit waits for the tunnel before its start
  // returns, so that start fails when no address comes.
  void setDialOutcome(const std::string& tunnel, std::optional<std::string> address, std::string journal = "",
                      bool failsStart = false);
  // Makes "start", "stop" or "restart" of the unit fail until cleared;
  // "restart-inactive" makes the next restart exit 0 but leave the unit
  // inactive, once.
  void setUnitFailure(const std::string& unit, const std::string& action, bool fail = true);

  // --- failure injection ------------------------------------------------
  // Calls whose program equals `program` and whose arguments start with
  // `argsPrefix` fail with `output` and exit status `status`, without
  // changing state: once (the first such call) or always.
  void failOnce(const std::string& program, std::vector<std::string> argsPrefix,
                std::string output = "failure injected\n", int status = 1);
  void failAlways(const std::string& program, std::vector<std::string> argsPrefix,
                  std::string output = "failure injected\n", int status = 1);
  // The n-th call from now (1 = the next call) fails the same way.
  void failNthCall(int n, std::string output = "failure injected\n", int status = 1);
  void clearFailures();

  // Every call made through Run, as "program arg ..." lines, in order.
  std::vector<std::string> calls() const;

  // The whole router state as sorted text, one fact per line. It changes
  // exactly when the router's state changes (no counters, no indexes).
  std::string stateText() const;

 private:
  struct Failure {
    std::string program;
    std::vector<std::string> prefix;
    std::string output;
    int status;
    bool once;
  };
  struct NthFailure {
    int remaining;
    std::string output;
    int status;
  };

  std::optional<base::CommandOutput> injectedFailure(const std::string& program,
                                                     const std::vector<std::string>& args);
  base::CommandOutput dispatch(const std::string& program, const std::vector<std::string>& args);

  mutable std::mutex mu_;
  std::unique_ptr<model::State> state_;
  std::vector<Failure> failures_;
  std::vector<NthFailure> nth_;
  std::vector<std::string> calls_;
};

}  // namespace velmor::testing
