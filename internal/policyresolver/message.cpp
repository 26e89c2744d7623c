// DNS messages of the resolver, packed and parsed by ldns only.
// ldns #defines bool, true and false for C unless stdbool.h came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <memory>

#include "internal/base/netaddr.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"
#include "internal/policyresolver/resolver.hpp"

namespace velmor::policyresolver {

namespace {

struct PktFree {
  void operator()(ldns_pkt* p) const { ldns_pkt_free(p); }
};
struct RdfFree {
  void operator()(ldns_rdf* r) const { ldns_rdf_deep_free(r); }
};
struct MallocFree {
  void operator()(void* p) const { std::free(p); }
};
using PktPtr = std::unique_ptr<ldns_pkt, PktFree>;
using RdfPtr = std::unique_ptr<ldns_rdf, RdfFree>;

std::string ldnsError(ldns_status status) { return ldns_get_errorstr_by_id(status); }

// The presentation form of a name as ldns writes it: lower case with the
// final dot, special bytes escaped, so that it compares with the text the
// query was built from.
std::string nameText(const ldns_rdf* name) {
  if (name == nullptr) return {};
  std::unique_ptr<char, MallocFree> text(ldns_rdf2str(name));
  if (!text) return {};
  return base::toLower(text.get());
}

base::Result<std::uint16_t> randomID() {
  VELMOR_ASSIGN_OR_RETURN(auto bytes, base::randomBytes(2));
  return static_cast<std::uint16_t>(
      (static_cast<unsigned>(static_cast<unsigned char>(bytes[0])) << 8) |
      static_cast<unsigned char>(bytes[1]));
}

std::unexpected<base::Error> invalid(std::string_view why) {
  return base::fail(fmt::format("POLICY_RESOLVER_RESPONSE_INVALID: {}", why));
}

// A reply must answer our question; a server echoing another name or type
// is answering someone else.
base::Status checkQuestion(const ldns_pkt* pkt, const std::string& owner, std::uint16_t type) {
  const ldns_rr_list* questions = ldns_pkt_question(pkt);
  if (ldns_pkt_qdcount(pkt) != 1 || questions == nullptr || ldns_rr_list_rr_count(questions) != 1) {
    return invalid("question count is not 1");
  }
  const ldns_rr* q = ldns_rr_list_rr(questions, 0);
  if (nameText(ldns_rr_owner(q)) != owner ||
      ldns_rr_get_type(q) != static_cast<ldns_rr_type>(type) ||
      ldns_rr_get_class(q) != LDNS_RR_CLASS_IN) {
    return invalid("reply to another question");
  }
  return {};
}

// The address of an A or AAAA record, or nothing when its data is not
// an address of that family.
std::optional<std::string> addressOf(const ldns_rr* rr, ldns_rr_type type) {
  if (ldns_rr_rd_count(rr) != 1) return std::nullopt;
  const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
  if (rdf == nullptr) return std::nullopt;
  const std::uint8_t* data = ldns_rdf_data(rdf);
  if (type == LDNS_RR_TYPE_A && ldns_rdf_size(rdf) == 4) {
    return base::IPAddr::v4({data[0], data[1], data[2], data[3]}).toString();
  }
  if (type == LDNS_RR_TYPE_AAAA && ldns_rdf_size(rdf) == 16) {
    std::array<std::uint8_t, 16> b{};
    std::copy(data, data + 16, b.begin());
    return base::IPAddr::v6(b).toString();
  }
  return std::nullopt;
}

void takeAnswer(const ldns_rr* rr, const std::string& owner, std::uint16_t type,
                ParsedResponse& out) {
  if (nameText(ldns_rr_owner(rr)) != owner) return;
  ldns_rr_type rrType = ldns_rr_get_type(rr);
  if (rrType == LDNS_RR_TYPE_CNAME) {
    if (ldns_rr_rd_count(rr) != 1) return;
    std::string target = nameText(ldns_rr_rdf(rr, 0));
    if (target.ends_with('.')) target.pop_back();
    out.alias = std::move(target);
    out.aliasTTL = ldns_rr_ttl(rr);
    return;
  }
  if (ldns_rr_ttl(rr) == 0 || rrType != static_cast<ldns_rr_type>(type)) return;
  if (rrType != LDNS_RR_TYPE_A && rrType != LDNS_RR_TYPE_AAAA) return;
  if (auto address = addressOf(rr, rrType))
    out.addresses.push_back({std::move(*address), ldns_rr_ttl(rr)});
}

}  // namespace

base::Result<QueryMessage> queryMessage(std::string_view name, std::uint16_t type) {
  ldns_rdf* raw = nullptr;
  std::string absolute = fmt::format("{}.", name);
  if (ldns_status st = ldns_str2rdf_dname(&raw, absolute.c_str()); st != LDNS_STATUS_OK) {
    return base::fail(ldnsError(st));
  }
  RdfPtr owner(raw);
  VELMOR_ASSIGN_OR_RETURN(auto id, randomID());
  // The packet takes the name over.
  PktPtr pkt(ldns_pkt_query_new(owner.release(), static_cast<ldns_rr_type>(type), LDNS_RR_CLASS_IN,
                                LDNS_RD));
  if (!pkt) return base::fail("dns: cannot build query");
  ldns_pkt_set_id(pkt.get(), id);
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  if (ldns_status st = ldns_pkt2wire(&wire, pkt.get(), &size); st != LDNS_STATUS_OK) {
    return base::fail(ldnsError(st));
  }
  std::unique_ptr<std::uint8_t, MallocFree> owned(wire);
  if (size > kMaxQueryBytes) return base::fail("dns: query too long");
  return QueryMessage{std::string(reinterpret_cast<const char*>(wire), size), id};
}

base::Result<ParsedResponse> parseResponse(std::string_view bytes, std::uint16_t id,
                                           std::string_view name, std::uint16_t type) {
  ldns_pkt* raw = nullptr;
  ldns_status st =
      ldns_wire2pkt(&raw, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (st != LDNS_STATUS_OK) return invalid(ldnsError(st));
  PktPtr pkt(raw);
  if (!ldns_pkt_qr(pkt.get())) return invalid("not a response");
  if (ldns_pkt_id(pkt.get()) != id) return invalid("wrong ID");
  const std::string owner = fmt::format("{}.", name);
  ldns_pkt_rcode rcode = ldns_pkt_get_rcode(pkt.get());
  // A name error is an answer: the name has no addresses, and asking the
  // next server would only repeat it.
  if (rcode == LDNS_RCODE_NXDOMAIN) {
    if (ldns_pkt_qdcount(pkt.get()) != 0) VELMOR_TRY(checkQuestion(pkt.get(), owner, type));
    return ParsedResponse{};
  }
  if (rcode != LDNS_RCODE_NOERROR)
    return invalid(fmt::format("response code {}", static_cast<int>(rcode)));
  VELMOR_TRY(checkQuestion(pkt.get(), owner, type));
  ParsedResponse out;
  const ldns_rr_list* answers = ldns_pkt_answer(pkt.get());
  std::size_t count = answers == nullptr ? 0 : ldns_rr_list_rr_count(answers);
  for (std::size_t i = 0; i < count; ++i) takeAnswer(ldns_rr_list_rr(answers, i), owner, type, out);
  return out;
}

}  // namespace velmor::policyresolver
