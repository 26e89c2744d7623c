// Configurations shared by the vpn package's tests.
#pragma once

#include <string>

namespace velmor::vpn::testdata {

inline const std::string kPrivate = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
inline const std::string kPublic = "CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg=";
inline const std::string kPreshared = "Dw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8=";
inline const std::string kHeaderKey = "FhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhY=";

// A WireGuard configuration as a user might paste it.
inline std::string wireguard() {
  return "# home office\r\n[Interface]\r\nAddress = 10.8.0.2/32, fd00::2/128\r\nPrivateKey = " + kPrivate +
         "\r\nDNS = 1.1.1.1, 1.0.0.1\r\n\r\n[Peer]\r\n; the provider\r\nEndpoint = 198.51.100.10:51820\r\n"
         "PublicKey = " + kPublic + "\r\nAllowedIPs = 0.0.0.0/0, ::/0\r\nPersistentKeepalive = 25\r\n";
}

// An AmneziaWG 2 configuration with obfuscation parameters and a tag.
inline std::string awg2() {
  return "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.2/32\nJc = 4\nJmin = 40\nJmax = 70\n"
         "S1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\nI1 = <b 0x0102>\nTable = 51820\n\n[Peer]\n"
         "PublicKey = " + kPublic + "\nPresharedKey = " + kPreshared +
         "\nAllowedIPs = 0.0.0.0/0\nEndpoint = vpn.example.test:443\n";
}

// An AmneziaWG 3 configuration with every key generation 3 requires.
inline std::string awg3() {
  return "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.9.0.2/32\nJc = 3\n"
         "HeaderProtectionKey = " + kHeaderKey + "\nRekeyAfterTime = 120\nRekeyTimeout = 5\n"
         "RejectAfterTime = 180\nKeepaliveTimeout = 10\nMaxHandshakeAttempts = 20\nRandomTrailers = on\n"
         "DisableCookies = off\n\n[Peer]\nPublicKey = " + kPublic +
         "\nAllowedIPs = 0.0.0.0/0\nEndpoint = [2001:db8::1]:51820\nPersistentKeepalive = 20-25\n";
}

}  // namespace velmor::vpn::testdata
