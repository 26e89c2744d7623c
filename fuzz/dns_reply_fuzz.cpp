// Replies come from servers on the network, so any bytes may arrive: the
// parser must never crash, and whatever it accepts must be what the access
// lists can block, addresses of the family asked for and an alias in the
// form the next query is built from.
//
// Input: one mode byte, then the reply. Bit 0 of the mode picks the record
// type (A or AAAA). With bit 1 set, the expected ID (2 bytes, big-endian)
// and name (1 length byte, then the name) precede the reply, so that the
// fuzzer steers the checks of ID and question itself; with it clear, they
// are taken from the reply's own header and question, so that most runs
// get past those checks to the answers.
// ldns #defines bool, true and false for C unless stdbool.h came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"
#include "internal/policyresolver/resolver.hpp"

namespace {

namespace pr = velmor::policyresolver;

struct Expected {
  std::uint16_t id = 0;
  std::string name;
  std::string_view reply;
};

std::uint16_t bigEndian(std::string_view bytes) {
  if (bytes.size() < 2) return 0;
  return static_cast<std::uint16_t>(
      (static_cast<unsigned>(static_cast<unsigned char>(bytes[0])) << 8) |
      static_cast<unsigned char>(bytes[1]));
}

// The name the resolver would have asked, read back from the reply's own
// question as the parser's DNS library prints it: lower case, no final dot.
std::string questionName(std::string_view reply) {
  ldns_pkt* raw = nullptr;
  if (ldns_wire2pkt(&raw, reinterpret_cast<const std::uint8_t*>(reply.data()), reply.size()) !=
      LDNS_STATUS_OK) {
    return {};
  }
  std::unique_ptr<ldns_pkt, decltype(&ldns_pkt_free)> pkt(raw, &ldns_pkt_free);
  const ldns_rr_list* questions = ldns_pkt_question(pkt.get());
  if (questions == nullptr || ldns_rr_list_rr_count(questions) == 0) return {};
  std::unique_ptr<char, decltype(&std::free)> text(
      ldns_rdf2str(ldns_rr_owner(ldns_rr_list_rr(questions, 0))), &std::free);
  if (!text) return {};
  std::string name = velmor::base::toLower(text.get());
  if (name.ends_with('.')) name.pop_back();
  return name;
}

// Nothing when the prefix the mode asks for is cut short.
std::optional<Expected> expectedFrom(std::uint8_t mode, std::string_view rest) {
  if ((mode & 2) == 0) return Expected{bigEndian(rest), questionName(rest), rest};
  if (rest.size() < 3) return std::nullopt;
  std::size_t length = static_cast<unsigned char>(rest[2]);
  if (rest.size() < 3 + length) return std::nullopt;
  return Expected{bigEndian(rest), std::string(rest.substr(3, length)), rest.substr(3 + length)};
}

// Names are in presentation form, where a dot inside a label is written
// "\."; only a dot that ends the name unescaped makes it absolute.
bool endsWithRootDot(std::string_view name) {
  if (!name.ends_with('.')) return false;
  std::size_t backslashes = 0;
  for (std::size_t i = name.size() - 1; i > 0 && name[i - 1] == '\\'; --i) ++backslashes;
  return backslashes % 2 == 0;
}

bool hasUpper(std::string_view text) {
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') return true;
  }
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// What an accepted reply must hold. The header is read by hand so that the
// check does not trust the parser's own reading of it.
void checkAccepted(const pr::ParsedResponse& parsed, const Expected& expected, std::uint16_t type) {
  const std::string_view reply = expected.reply;
  check(reply.size() >= 12);
  check(bigEndian(reply) == expected.id);
  check((static_cast<unsigned char>(reply[2]) & 0x80) != 0);  // QR: a response
  const unsigned rcode = static_cast<unsigned char>(reply[3]) & 0x0f;
  check(rcode == 0 || rcode == 3);
  if (rcode == 3) check(parsed.addresses.empty() && parsed.alias.empty());
  for (const auto& found : parsed.addresses) {
    auto address = velmor::base::IPAddr::parse(found.address);
    check(address.has_value());
    check(type == pr::kTypeA ? address->is4() : address->is6());
    check(address->toString() == found.address);
    check(found.ttl > 0);  // a record with TTL 0 must never be kept
  }
  check(!endsWithRootDot(parsed.alias) && !hasUpper(parsed.alias));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  auto expected =
      expectedFrom(mode, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  if (!expected) return 0;
  const std::uint16_t type = (mode & 1) != 0 ? pr::kTypeAAAA : pr::kTypeA;
  auto parsed = pr::parseResponse(expected->reply, expected->id, expected->name, type);
  if (!parsed) {
    check(parsed.error().code() == "POLICY_RESOLVER_RESPONSE_INVALID");
    return 0;
  }
  checkAccepted(*parsed, *expected, type);
  return 0;
}
