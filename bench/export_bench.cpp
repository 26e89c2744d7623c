// One client download of an AWG3 profile: the share link, the QR code and
// its PNG, as POST /v1/clients/export builds them, timed in parts.
//
//   export_bench [ROUNDS]      prints one JSON line
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/awggateway/client_export.hpp"
#include "internal/base/base64.hpp"
#include "internal/base/random.hpp"
#include "internal/vpn/server.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace aw = velmor::awggateway;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string key() { return velmor::base::base64::encode(*velmor::base::randomBytes(32)); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 51;
  // A profile as the gateway's AWG3 servers hand them out.
  const std::string text = "[Interface]\nPrivateKey = " + key() + "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\n" +
                           velmor::vpn::awgParameterSet("amneziawgv3", key()) + "\n[Peer]\nPublicKey = " + key() +
                           "\nPresharedKey = " + key() +
                           "\nAllowedIPs = 0.0.0.0/0\nEndpoint = 203.0.113.2:51821\nPersistentKeepalive = 25-35\n";
  std::vector<double> whole, link, qr;
  size_t png = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = Clock::now();
    auto reply = aw::clientExport(text);
    whole.push_back(ms(Clock::now() - start));
    if (!reply.contains("qr_png") || !reply.contains("vpn_uri")) {
      std::fprintf(stderr, "export_bench: the profile gave no link or no QR image\n");
      return 1;
    }
    png = reply["qr_png"].size() * 3 / 4;
    start = Clock::now();
    (void)aw::clientShareLink(text, "203.0.113.2", "51821");
    link.push_back(ms(Clock::now() - start));
    start = Clock::now();
    (void)aw::clientQrPng(text);
    qr.push_back(ms(Clock::now() - start));
  }
  std::printf("{\"config_bytes\":%zu,\"png_bytes\":%zu,\"export_ms\":%.3f,\"link_ms\":%.3f,\"qr_png_ms\":%.3f}\n",
              text.size(), png, median(whole), median(link), median(qr));
  return 0;
}
