/*
 * Stands in for a router's command-line tools during tests: a command passed to Run is answered
 * from an in-memory State instead of a real system. Run records the call, then stops early on a
 * context that fails its check or on an injected failure; otherwise dispatch hands it to the
 * handler for its program, which works on that one State. The setters feed the State or the
 * failure lists directly, and stateText turns the State into comparable text. One mutex covers all
 * of this, so the private helpers rely on Run holding it and must not lock it again.
 */
#include "internal/testing/router_model.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/text.hpp"
#include "internal/testing/model_state.hpp"

namespace velmor::testing {

namespace model {

void initState(State& st) {
  Link lo;
  lo.index = st.nextIndex++;
  lo.name = "lo";
  lo.kind = LinkKind::Loopback;
  lo.up = lo.everUp = true;
  lo.addrs.push_back({*base::IPAddr::parse("127.0.0.1"), 8, "host"});
  lo.addrs.push_back({*base::IPAddr::parse("::1"), 128, "host"});
  st.links.push_back(lo);
  // Loopback's addresses live in the local table only, so main starts empty.
  st.v4.tables[kTableMain];
  st.v4.tables[kTableLocal];
  st.v6.tables[kTableMain];
  st.v6.tables[kTableLocal];
  // The rules differ by family: IPv6 has none at 32767, and the rule listings in the contract test
  // compare this.
  st.v4.rules = {{0, std::nullopt, kTableLocal},
                 {32766, std::nullopt, kTableMain},
                 {32767, std::nullopt, kTableDefault}};
  st.v6.rules = {{0, std::nullopt, kTableLocal}, {32766, std::nullopt, kTableMain}};
}

}  // namespace model

namespace {

// No quoting is done, so {"a b"} and {"a", "b"} give the same line.
std::string callLine(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const auto& a : args) line += " " + a;
  return line;
}

// The wording matters: the contract test compares it with the error text of the real runner.
base::CommandOutput toOutput(const model::Reply& r) {
  base::CommandOutput out{r.out, std::nullopt};
  if (r.status != 0) out.error = base::Error(fmt::format("exit status {}", r.status));
  return out;
}

// The clean-up of the old iptables chains: -D BUILTIN -j OWN, -F OWN or
// -X OWN, with "-t nat" in front for the nat table.
bool legacyCleanup(std::vector<std::string> args) {
  // With "-t nat" stripped, {"-t", "nat", "-D", "X", "-j", "Y"} has four words left and matches; a
  // -D with further conditions does not.
  if (args.size() >= 2 && args[0] == "-t" && args[1] == "nat") args.erase(args.begin(), args.begin() + 2);
  if (args.size() == 4) return args[0] == "-D" && args[2] == "-j";
  return args.size() == 2 && (args[0] == "-F" || args[0] == "-X");
}

bool startsWith(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  // The size test keeps std::equal from reading past args. An empty prefix matches every call of
  // the program.
  return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

}  // namespace

RouterModel::RouterModel(RouterModelOptions options) : state_(std::make_unique<model::State>()) {
  state_->options = std::move(options);
  model::initState(*state_);
}

// Defined here because unique_ptr needs the complete State to delete it.
RouterModel::~RouterModel() = default;

base::CommandOutput RouterModel::Run(const base::Context& ctx, const std::string& program,
                                     const std::vector<std::string>& args) {
  std::lock_guard lock(mu_);
  // Recorded before anything can stop the call, so calls() also lists calls that failed or were
  // cancelled. A cancelled call returns before the failure counters move.
  calls_.push_back(callLine(program, args));
  if (auto st = ctx.check(); !st) return base::CommandOutput{"", st.error()};
  if (auto injected = injectedFailure(program, args)) return *injected;
  return dispatch(program, args);
}

base::CommandOutput RouterModel::dispatch(const std::string& program,
                                          const std::vector<std::string>& args) {
  model::Reply reply;
  model::State& st = *state_;
  if (program == "ip") {
    reply = model::runIp(st, args);
  } else if (program == "nft") {
    reply = model::runNft(st, args);
  } else if (program == "systemctl") {
    reply = model::runSystemctl(st, args);
  } else if (program == "awg" || program == "wg") {
    reply = model::runWgTool(st, program, args);
  } else if (program == "awg-quick" || program == "wg-quick") {
    reply = model::runQuick(st, program, args);
  } else if (program == "ss") {
    reply = model::runSs(st, args);
  } else if (program == "openvpn") {
    reply = model::runOpenVPN(st, args);
  } else if (program == "journalctl") {
    reply = model::runJournalctl(st, args);
  } else if (program == "iptables-legacy" && legacyCleanup(args)) {
    // The modelled router has no legacy iptables: the call fails to start,
    // as the production runner reports a missing program.
    return base::CommandOutput{"", base::Error::fromErrno("exec", program, ENOENT)};
  } else {
    reply = model::unmodelled("unknown program");
  }
  if (reply.unmodelled) {
    // A non-fatal test failure: the caller still gets an answer, here status 127, and goes on
    // running.
    ADD_FAILURE() << "RouterModel does not model the call \"" << callLine(program, args)
                  << "\": " << reply.out;
    return base::CommandOutput{"router model: unmodelled call: " + callLine(program, args) + "\n",
                               base::Error("exit status 127")};
  }
  return toOutput(reply);
}

std::optional<base::CommandOutput> RouterModel::injectedFailure(
    const std::string& program, const std::vector<std::string>& args) {
  std::optional<base::CommandOutput> result;
  // Every counter moves on each call that gets here, even when another one fires. With n = 2 the
  // first call leaves 1 and the second reaches 0 and fails. If two reach 0 together, the first
  // added supplies the output and both are removed.
  for (auto& n : nth_) {
    if (--n.remaining == 0 && !result) {
      result = base::CommandOutput{n.output, base::Error(fmt::format("exit status {}", n.status))};
    }
  }
  std::erase_if(nth_, [](const NthFailure& n) { return n.remaining <= 0; });
  // A counted failure goes first, so a failOnce entry that also matches stays for a later call.
  if (result) return result;
  for (auto it = failures_.begin(); it != failures_.end(); ++it) {
    if (it->program != program || !startsWith(args, it->prefix)) continue;
    // Copied out before erase destroys the entry. The first match in order of registration wins,
    // so an earlier failAlways hides a later failOnce for the same call.
    base::CommandOutput out{it->output, base::Error(fmt::format("exit status {}", it->status))};
    if (it->once) failures_.erase(it);
    return out;
  }
  return std::nullopt;
}

base::Status RouterModel::run(std::string_view commandLine) {
  std::vector<std::string> words;
  for (auto& w : base::split(base::trimSpace(commandLine), ' ')) {
    if (!w.empty()) words.push_back(w);
  }
  if (words.empty()) {
    ADD_FAILURE() << "RouterModel::run with an empty command line";
    return base::fail("empty command line");
  }
  std::string program = words.front();
  words.erase(words.begin());
  // The lock is taken inside Run, so this method must not hold it. Seeding commands thus show up
  // in calls() and count toward failNthCall.
  auto out = Run(base::Context::background(), program, words);
  if (!out.ok()) {
    ADD_FAILURE() << "seeding command \"" << commandLine << "\" failed (" << out.error->text()
                  << "): " << out.output;
    return base::fail(out.error->text() + ": " + out.output);
  }
  return {};
}

void RouterModel::setHandshakeAge(const std::string& tunnel, std::optional<std::int64_t> ageSeconds,
                                  const std::string& peerKey) {
  std::lock_guard lock(mu_);
  state_->handshakes[tunnel][peerKey] = ageSeconds;
}

void RouterModel::setDialOutcome(const std::string& tunnel, std::optional<std::string> address,
                                 std::string journal, bool failsStart) {
  std::lock_guard lock(mu_);
  state_->dial[tunnel] = {std::move(address), std::move(journal), failsStart};
}

void RouterModel::setTransfer(const std::string& tunnel, std::uint64_t rx, std::uint64_t tx) {
  std::lock_guard lock(mu_);
  state_->transfer[tunnel] = {rx, tx};
}

void RouterModel::addListener(const std::string& protocol, const std::string& address, int port) {
  std::lock_guard lock(mu_);
  state_->listeners.insert({protocol, address, port});
}

void RouterModel::setUnitFailure(const std::string& unit, const std::string& action, bool fail) {
  std::lock_guard lock(mu_);
  if (fail) {
    state_->unitFailures.insert({unit, action});
  } else {
    state_->unitFailures.erase({unit, action});
  }
}

void RouterModel::failOnce(const std::string& program, std::vector<std::string> argsPrefix,
                           std::string output, int status) {
  std::lock_guard lock(mu_);
  failures_.push_back({program, std::move(argsPrefix), std::move(output), status, true});
}

void RouterModel::failAlways(const std::string& program, std::vector<std::string> argsPrefix,
                             std::string output, int status) {
  std::lock_guard lock(mu_);
  failures_.push_back({program, std::move(argsPrefix), std::move(output), status, false});
}

void RouterModel::failNthCall(int n, std::string output, int status) {
  std::lock_guard lock(mu_);
  // The next call is number 1; smaller values are ignored.
  if (n >= 1) nth_.push_back({n, std::move(output), status});
}

void RouterModel::clearFailures() {
  std::lock_guard lock(mu_);
  // Failures set with setUnitFailure live in the State and stay.
  failures_.clear();
  nth_.clear();
}

std::vector<std::string> RouterModel::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

std::string RouterModel::stateText() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> lines;
  model::ipStateLines(*state_, lines);
  model::nftStateLines(*state_, lines);
  model::unitStateLines(*state_, lines);
  // Sorting makes the text independent of the order in which the three helpers emit their lines.
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const auto& l : lines) text += l + "\n";
  return text;
}

}  // namespace velmor::testing
