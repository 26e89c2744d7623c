// OpenSSL objects owned like any other: freed by their own free function
// when they leave scope.
#pragma once

#include <memory>

namespace velmor::base {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
// `Free` may return something (BIO_free returns an int); it is ignored.
template <class T, auto Free>
using Owned = std::unique_ptr<T, Freer<Free>>;

}  // namespace velmor::base
