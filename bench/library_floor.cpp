// What the daemon's libraries hold in memory by themselves: a program
// linked against the same shared libraries that draws from OpenSSL's
// random source, makes one X25519 key and one SHA-256 digest (what any
// server's life cycle does) and reports its VmRSS, RssFile and RssAnon in
// KiB as one JSON line. Most of it is library pages the kernel maps
// around each page touched.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <fstream>
#include <string>

int main() {
  unsigned char seed[32];
  if (RAND_bytes(seed, sizeof seed) != 1) return 1;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, seed, sizeof seed);
  unsigned char pub[32];
  std::size_t len = sizeof pub;
  if (!key || EVP_PKEY_get_raw_public_key(key, pub, &len) != 1) return 1;
  EVP_PKEY_free(key);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(pub, len, digest, &size, EVP_sha256(), nullptr) != 1) return 1;
  long rss = -1, file = -1, anon = -1;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    long* into = line.starts_with("VmRSS:") ? &rss : line.starts_with("RssFile:") ? &file
               : line.starts_with("RssAnon:") ? &anon : nullptr;
    if (into) *into = std::stol(line.substr(line.find(':') + 1));
  }
  std::printf("{\"vmrss_kib\":%ld,\"rss_file_kib\":%ld,\"rss_anon_kib\":%ld}\n", rss, file, anon);
  return rss > 0 ? 0 : 1;
}
