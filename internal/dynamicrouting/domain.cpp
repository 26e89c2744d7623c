/*
 * Turns a host name as typed into the lower-case ASCII name used for lookups, or into a refusal
 * with its reason. Normalizing trims the text, rejects wildcards, converts through ICU, and only
 * then applies length and public suffix checks, since those need the ASCII form. The ICU converter
 * and the suffix list are each opened on first use and kept for the life of the process.
 */
#include "internal/dynamicrouting/domain.hpp"

#include <libpsl.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "internal/base/text.hpp"

namespace velmor::dynamicrouting {

namespace {

// One converter for the whole program: ICU's UTS #46 objects are immutable
// once opened and may be shared between threads.
const UIDNA* converter() {
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = uidna_openUTS46(UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                      UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// The list Debian ships (kept current by its publicsuffix package), or the
// copy built into libpsl when that file cannot be read.
const psl_ctx_t* suffixes() {
  // Loaded once, so a list updated on disk takes effect only after a restart.
  static const psl_ctx_t* list = [] {
    const psl_ctx_t* latest = psl_latest(nullptr);
    return latest ? latest : psl_builtin();
  }();
  return list;
}

// Length checks are left to the callers, which have their own limits and
// their own words for them.
constexpr uint32_t kLengthErrors = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;

// ICU reports errors as a bit set, so one name can yield several reasons, joined in table order.
std::string reasons(uint32_t errors) {
  static constexpr std::pair<uint32_t, const char*> kReasons[] = {
      {UIDNA_ERROR_DISALLOWED, "disallowed character"},
      {UIDNA_ERROR_PUNYCODE, "invalid punycode"},
      {UIDNA_ERROR_LEADING_HYPHEN, "label starts with a hyphen"},
      {UIDNA_ERROR_TRAILING_HYPHEN, "label ends with a hyphen"},
      {UIDNA_ERROR_HYPHEN_3_4, "label has hyphens in its third and fourth place"},
      {UIDNA_ERROR_LEADING_COMBINING_MARK, "label starts with a combining mark"},
      {UIDNA_ERROR_LABEL_HAS_DOT, "label contains a dot"},
      {UIDNA_ERROR_INVALID_ACE_LABEL, "invalid ACE label"},
      {UIDNA_ERROR_BIDI, "label breaks the Bidi rule"},
      {UIDNA_ERROR_CONTEXTJ, "label breaks the joiner rule"},
  };
  std::vector<std::string> found;
  for (auto [bit, text] : kReasons) {
    if (errors & bit) found.emplace_back(text);
  }
  // Reached when the set bits have no entry in the table; the message still needs a reason.
  if (found.empty()) found.emplace_back("invalid name");
  return "idna: " + base::join(found, ", ");
}

// ICU's empty-label error is masked out in the conversion, so the caller has to look for stray
// dots itself.
bool hasEmptyLabel(std::string_view name) {
  return name.starts_with('.') || name.ends_with('.') || name.find("..") != std::string_view::npos;
}

}  // namespace

base::Result<std::string> idnaToASCII(std::string_view name) {
  const UIDNA* idna = converter();
  if (!idna) return base::fail("idna: converter unavailable");
  // A first guess with room for punycode growth: 11 bytes of input give 60, raised to the minimum
  // of 64.
  std::string out(std::max<std::size_t>(name.size() * 4 + 16, 64), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    int32_t length = uidna_nameToASCII_UTF8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                            static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      // On overflow ICU returns the length it needs, so the second attempt has a buffer of that
      // size.
      out.resize(static_cast<std::size_t>(length));
      continue;
    }
    if (U_FAILURE(status)) return base::fail(std::string("idna: ") + u_errorName(status));
    // The info errors are separate from the status: a call can succeed and still describe an
    // invalid name.
    uint32_t errors = info.errors & ~kLengthErrors;
    if (errors) return base::fail(reasons(errors));
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return base::fail("idna: name too long");
}

base::Result<std::string> normalizeDomain(std::string_view name) {
  // One trailing dot (the root) is allowed, with or without spaces around
  // the name.
  std::string_view text = base::trimSpace(name);
  // Only one dot goes, so "example.com.." keeps one and is refused below as having an empty label.
  // The second trim handles a space before the dot.
  if (text.ends_with('.')) text.remove_suffix(1);
  text = base::trimSpace(text);
  // Tested before the conversion, where the STD3 rules would report "*" merely as a disallowed
  // character.
  if (text.find('*') != std::string_view::npos) return base::fail("exact domain cannot contain a wildcard");
  auto ascii = idnaToASCII(text);
  if (!ascii) return base::fail("domain is not valid IDNA: " + ascii.error().text());
  std::string lower = base::toLower(*ascii);
  // The limit counts ASCII bytes after punycode, without the root dot: 253 pass, 254 do not.
  if (lower.empty() || lower.size() > 253 || lower.find('.') == std::string::npos) {
    return base::fail("domain must contain a registrable suffix");
  }
  // libpsl returns null for a name that is itself a public suffix, so "co.uk" is refused while
  // "example.co.uk" passes.
  if (hasEmptyLabel(lower) || !psl_registrable_domain(suffixes(), lower.c_str())) {
    return base::fail("domain does not contain a registrable name");
  }
  return lower;
}

}  // namespace velmor::dynamicrouting
