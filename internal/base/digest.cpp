/*
 * Computes SHA-256 through OpenSSL's EVP interface, in one call for a single buffer and
 * incrementally for a list of parts, with hexEncode producing the text form.
 */
#include "internal/base/digest.hpp"

#include <openssl/evp.h>

#include <new>

#include "internal/base/text.hpp"

namespace velmor::base {

std::array<unsigned char, 32> sha256(std::string_view data) {
  std::array<unsigned char, 32> digest{};
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

std::string sha256Hex(std::string_view data) {
  auto digest = sha256(data);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Part boundaries leave no trace in the result: {"ab", "c"} and {"a", "bc"} both give the hash of
// "abc".
std::string sha256Hex(std::initializer_list<std::string_view> parts) {
  std::array<unsigned char, 32> digest{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = ctx != nullptr && EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) == 1;
  // Once a step has failed, ok skips the rest, and the context is still freed before the throw.
  for (auto part : parts) ok = ok && EVP_DigestUpdate(ctx, part.data(), part.size()) == 1;
  unsigned int length = 0;
  ok = ok && EVP_DigestFinal_ex(ctx, digest.data(), &length) == 1;
  EVP_MD_CTX_free(ctx);
  // Only an allocation can fail here.
  if (!ok) throw std::bad_alloc();
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace velmor::base
