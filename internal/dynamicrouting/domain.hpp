// Host names as the access lists and the policy resolver see them: the
// ASCII form in which a name is queried and blocked.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.hpp"

namespace velmor::dynamicrouting {

// IDNA UTS #46 lookup: non-transitional, STD3 ASCII rules, hyphen, joiner
// and Bidi checks, but no DNS length checks (callers apply their own
// limits). The error text is "idna: " and the reasons ICU found.
base::Result<std::string> idnaToASCII(std::string_view name);

// The canonical lower-case ASCII name that is resolved and reported, or one
// of the refusals "exact domain cannot contain a wildcard", "domain is not
// valid IDNA: ...", "domain must contain a registrable suffix" and "domain
// does not contain a registrable name".
base::Result<std::string> normalizeDomain(std::string_view name);

}  // namespace velmor::dynamicrouting
