/*
 * Looks a host name up with getaddrinfo and returns its IPv4 and IPv6 addresses as text, each once
 * and in the order the system gave them, which is the order endpoint selection tries them in.
 */
#include <netdb.h>
#include <sys/socket.h>

#include <arpa/inet.h>

#include <memory>

#include "internal/vpn/routes.hpp"

namespace velmor::vpn {

Resolver systemResolver() {
  return [](const base::Context&, const std::string& host) -> base::Result<std::vector<std::string>> {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from returning each address once per type; no
    // socket is opened.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
      return base::fail(std::string("resolve ") + host + ": " + ::gai_strerror(rc));
    }
    // Frees the whole list on every return below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, ::freeaddrinfo);
    std::vector<std::string> out;
    for (auto* a = found; a; a = a->ai_next) {
      char text[INET6_ADDRSTRLEN] = {};
      const void* raw = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                                : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
      if ((a->ai_family != AF_INET && a->ai_family != AF_INET6) || !::inet_ntop(a->ai_family, raw, text, sizeof text)) {
        continue;
      }
      std::string address = text;
      bool seen = false;
      for (const auto& o : out) seen = seen || o == address;
      if (!seen) out.push_back(std::move(address));
    }
    // May be empty, which endpoint selection treats as a failed lookup.
    return out;
  };
}

}  // namespace velmor::vpn
