// OpenSSL objects owned like any other: freed by their own free function
// when they leave scope.
#pragma once

#include <memory>

namespace velmor::awggatewayweb {

template <auto Free>
struct Freer {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <class T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Freer<Free>>;

}  // namespace velmor::awggatewayweb
