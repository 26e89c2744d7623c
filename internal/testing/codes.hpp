// The error code of a result, or "ok": for tables of cases that compare
// outcomes by code.
#pragma once

#include <string>

#include "internal/base/error.hpp"

namespace velmor::testing {

inline std::string codeOf(const base::Status& st) { return st ? "ok" : st.error().code(); }

template <class T>
std::string codeOf(const base::Result<T>& r) {
  return r ? "ok" : r.error().code();
}

}  // namespace velmor::testing
