// First-time initialisation of the web console's state directory: the
// credential with the initial password, an ECDSA P-256 key and a
// self-signed certificate for it, all handed to the web service's user.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.hpp"

namespace velmor::awggatewayweb {

using base::Result;
using base::Status;

inline constexpr const char* kCertificateName = "Velmor AWG Gateway";

// One subject alternative name of the certificate.
struct HostEntry {
  enum Kind { Dns, Ip } kind;
  std::string value;
  bool operator==(const HostEntry&) const = default;
};

// The certificate's names from "router, 192.168.1.1,,::1": pieces split at
// ",", trimmed, empty ones skipped; an IPv4 or IPv6 address becomes an IP
// entry, anything else a DNS name, in the order given.
std::vector<HostEntry> certificateHosts(std::string_view hosts);

// PEM texts: one "CERTIFICATE" block and one PKCS #8 "PRIVATE KEY" block.
struct TlsFiles {
  std::string certificate;
  std::string key;
};

// A fresh key and its self-signed certificate: common name
// kCertificateName as subject and issuer, valid from an hour before `now`
// to three calendar years after it, digital signature and server
// authentication only, no basic constraints, the names of `hosts`, a
// random 128-bit serial. A host that cannot be a DNS name (not ASCII) is an
// error. Needs no privileges and touches no file.
[[nodiscard]] Result<TlsFiles> selfSignedCertificate(std::string_view hosts, std::chrono::system_clock::time_point now);

// `-init`: creates `stateDir` (not its parents) with the credential of the
// initial password, "server.crt" and "server.key", all owned by uid:gid,
// and returns the initial password. Needs root and uid, gid of 1 or more;
// never touches an existing path (a dangling link included); on a failure
// after the directory was created, removes it again.
[[nodiscard]] Result<std::string> Initialize(const std::string& stateDir, const std::string& hosts, long long uid,
                                             long long gid);

}  // namespace velmor::awggatewayweb
