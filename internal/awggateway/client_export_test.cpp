/*
 * Checks the exported link, QR image and plain text by reading them back with means other than the
 * code that made them. Links go through decodeLink, which undoes the Base64 alphabet and the
 * compression and parses the JSON; images go through libspng and, for one profile, the external
 * zbarimg program. Profiles are built from the parameter set the VPN code itself produces. One
 * test also feeds the link to the uplink parser and expects the same configuration as from the
 * text.
 */
#include "internal/awggateway/client_export.hpp"

#include <gtest/gtest.h>
#include <spng.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "internal/base/base64.hpp"
#include "internal/vpn/input.hpp"
#include "internal/vpn/server.hpp"

namespace velmor::awggateway {
namespace {

// The keys all differ, so a value stored under the wrong alias shows up. They also end in '=',
// which the field splitting has to keep.
const std::string kClientKey = "YWJjZGVmZ2hpamtsbW5vcHFyc3R1dnd4eXphYmNkZWY=";
const std::string kServerKey = "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVpBQkNERUY=";
const std::string kPSK = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
const std::string kHeaderKey = "ZmVkY2JhOTg3NjU0MzIxMGZlZGNiYTk4NzY1NDMyMTA=";

// A client profile as the gateway's servers hand them out.
std::string profile(const std::string& transport, const std::string& extraInterface = "",
                    const std::string& endpoint = "203.0.113.2:51821") {
  // `extraInterface` is inserted between whole lines and has to end with a newline itself. The
  // blank after the last allowed network is there to be trimmed.
  return "[Interface]\nPrivateKey = " + kClientKey + "\nAddress = 10.8.0.2/32\n" + extraInterface +
         vpn::awgParameterSet(transport, kHeaderKey) + "\n[Peer]\nPublicKey = " + kServerKey +
         "\nPresharedKey = " + kPSK + "\nAllowedIPs = 0.0.0.0/0,10.0.0.0/8 \nEndpoint = " + endpoint +
         "\nPersistentKeepalive = 25\n";
}

// The link decoded without the encoder's helpers: Base64 by hand of the
// URL-safe alphabet, the length, then zlib's own inflate.
boost::json::object decodeLink(const std::string& link) {
  EXPECT_EQ(link.rfind("vpn://", 0), 0u) << link;
  std::string text = link.substr(6);
  EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
  // Back to the standard alphabet, and then padded to a multiple of four, because the link uses
  // the URL-safe form without padding.
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  auto raw = base::base64::decode(text);
  if (!raw || raw->size() < 4) {
    ADD_FAILURE() << "not Base64: " << link;
    return {};
  }
  const auto* b = reinterpret_cast<const unsigned char*>(raw->data());
  // The bytes are widened before shifting, since a first byte of 0x80 or more shifted by 24 would
  // not fit a signed int.
  const uLongf length = (uLongf{b[0]} << 24) | (uLongf{b[1]} << 16) | (uLongf{b[2]} << 8) | b[3];
  std::string json(length, '\0');
  uLongf got = length;
  // The prefix gives the exact size of the output buffer. `got` starts as its capacity and ends as
  // the bytes written, so a wrong prefix fails one of the two checks.
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(json.data()), &got, b + 4, raw->size() - 4), Z_OK);
  EXPECT_EQ(got, length);
  EXPECT_EQ(json.find_first_of("<>"), std::string::npos) << "angle brackets must be escaped";
  return boost::json::parse(json).as_object();
}

// Follows one profile through both JSON levels, then through the uplink parser.
TEST(ClientExport, TheLinkCarriesTheDocumentOfOneAmneziaContainer) {
  const std::string text = profile("amneziawg", "DNS = 1.1.1.1, 8.8.8.8 ,9.9.9.9\n");
  auto reply = clientExport(text);
  ASSERT_TRUE(reply.contains("vpn_uri"));
  auto doc = decodeLink(reply["vpn_uri"]);
  EXPECT_EQ(doc.at("defaultContainer"), "amnezia-awg");
  EXPECT_EQ(doc.at("description"), "Velmor AWG");
  EXPECT_EQ(doc.at("hostName"), "203.0.113.2");
  EXPECT_EQ(doc.at("dns1"), "1.1.1.1");
  EXPECT_EQ(doc.at("dns2"), "8.8.8.8");
  // The six members are containers, defaultContainer, description, hostName, dns1 and dns2. The
  // third DNS server of the profile must not add another.
  EXPECT_EQ(doc.size(), 6u) << boost::json::serialize(doc);
  const auto& containers = doc.at("containers").as_array();
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_EQ(containers[0].at("container"), "amnezia-awg");
  const auto& awg = containers[0].at("awg").as_object();
  EXPECT_EQ(awg.at("isThirdPartyConfig"), true);
  EXPECT_EQ(awg.at("port"), "51821");
  EXPECT_EQ(awg.at("transport_proto"), "udp");
  EXPECT_EQ(awg.at("protocol_version"), "2");
  auto inner = boost::json::parse(awg.at("last_config").as_string()).as_object();
  EXPECT_EQ(inner.at("config").as_string(), text);
  EXPECT_EQ(inner.at("hostName"), "203.0.113.2");
  EXPECT_EQ(inner.at("port"), 51821);
  EXPECT_EQ(inner.at("PrivateKey").as_string(), kClientKey);
  EXPECT_EQ(inner.at("client_priv_key").as_string(), kClientKey);
  EXPECT_EQ(inner.at("server_pub_key").as_string(), kServerKey);
  EXPECT_EQ(inner.at("psk_key").as_string(), kPSK);
  EXPECT_EQ(inner.at("client_ip"), "10.8.0.2/32");
  EXPECT_EQ(inner.at("persistent_keep_alive"), "25");
  EXPECT_EQ(inner.at("Jc"), "4") << "every field under its own key";
  // The value really begins with an angle bracket, although decodeLink found none in the raw JSON,
  // so escaping did not change it.
  EXPECT_EQ(inner.at("I1").as_string().front(), '<');
  EXPECT_EQ(inner.at("allowed_ips"), (boost::json::array{"0.0.0.0/0", "10.0.0.0/8"}));
  EXPECT_EQ(inner.at("mtu"), "1280");
  EXPECT_FALSE(inner.contains("MTU"));

  // Our own uplink decoder reads the link back to the same configuration.
  vpn::Input viaLink;
  // Both inputs carry the same name and transport and differ only in where the configuration comes
  // from, so any difference in the result would be due to the link.
  viaLink.name = "back";
  viaLink.transport = "amneziawg";
  viaLink.method = "vpn_url";
  viaLink.vpnURI = reply["vpn_uri"];
  vpn::Input viaText = viaLink;
  viaText.method = "text";
  viaText.configText = text;
  auto fromLink = vpn::ParseInput(viaLink);
  auto fromText = vpn::ParseInput(viaText);
  ASSERT_TRUE(fromLink) << fromLink.error().text();
  ASSERT_TRUE(fromText) << fromText.error().text();
  EXPECT_EQ(fromLink->config, fromText->config);
}

TEST(ClientExport, FieldVariants) {
  struct Case {
    std::string name, text;
    std::map<std::string, std::string> inner;  // expected inner fields; "-" for absent
    std::map<std::string, std::string> outer;  // expected document or container fields
  };
  // Each case changes one thing in the profile and names only the fields affected by it. The IPv6
  // case expects the host without its brackets.
  const std::vector<Case> cases{
      {"mtu given", profile("amneziawg", "MTU = 1380\n"), {{"MTU", "1380"}, {"mtu", "1380"}}, {}},
      {"one dns", profile("amneziawg", "DNS = 10.8.0.1\n"), {}, {{"dns1", "10.8.0.1"}, {"dns2", "-"}}},
      {"no dns", profile("amneziawg"), {}, {{"dns1", "-"}, {"dns2", "-"}}},
      {"awg3", profile("amneziawgv3"), {{"HeaderProtectionKey", kHeaderKey}}, {{"protocol_version", "3"}}},
      {"empty header key", profile("amneziawg", "HeaderProtectionKey =\n"), {}, {{"protocol_version", "2"}}},
      {"ipv6 endpoint", profile("amneziawg", "", "[2001:db8::2]:51821"), {}, {{"hostName", "2001:db8::2"}}},
      {"named port", profile("amneziawg", "", "vpn.example.net:wg"), {}, {{"port", "wg"}}},
  };
  for (const auto& c : cases) {
    auto reply = clientExport(c.text);
    ASSERT_TRUE(reply.contains("vpn_uri")) << c.name;
    auto doc = decodeLink(reply["vpn_uri"]);
    const auto& awg = doc.at("containers").as_array()[0].at("awg").as_object();
    auto inner = boost::json::parse(awg.at("last_config").as_string()).as_object();
    for (const auto& [k, v] : c.inner) EXPECT_EQ(inner.at(k), boost::json::value(v)) << c.name << " " << k;
    for (const auto& [k, v] : c.outer) {
      // An expected key is looked up in the container if it is there and otherwise in the
      // document, so "port" and "protocol_version" come from the first and "hostName" from the
      // second.
      const auto& where = awg.contains(k) ? awg : doc;
      if (v == "-") {
        EXPECT_FALSE(where.contains(k)) << c.name << " " << k;
      } else {
        ASSERT_TRUE(where.contains(k)) << c.name << " " << k;
        EXPECT_EQ(where.at(k), boost::json::value(v)) << c.name << " " << k;
      }
    }
    if (c.name == "named port") {
      // The port's name survives as text in the container, while the numeric field falls back to
      // 0.
      EXPECT_EQ(inner.at("port"), 0);
    }
  }
}

TEST(ClientExport, WithoutAUsableEndpointOnlyTheText) {
  // The three endpoints fail in different ways: none at all, an address without a port, and an
  // IPv6 address without brackets, whose port cannot be told apart.
  for (const std::string endpoint : {"", "203.0.113.2", "2001:db8::2:51821"}) {
    std::string text = profile("amneziawg", "", endpoint);
    // For the empty case the whole Endpoint line is cut off, not just its value. The keepalive
    // line that followed it is put back.
    if (endpoint.empty()) text = text.substr(0, text.find("Endpoint")) + "PersistentKeepalive = 25\n";
    auto reply = clientExport(text);
    EXPECT_EQ(reply, (std::map<std::string, std::string>{{"config", text}})) << endpoint;
  }
}

// Width, height and grey value of every pixel of a PNG, read with libspng.
struct Image {
  uint32_t side = 0;
  std::string pixels;
};

// Asking for G8 gives one byte per pixel without row padding, so pixel (x, y) is at y * side + x.
// The header has to be read before the size, and the size before decoding.
Image decodePng(const std::string& png) {
  Image out;
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> ctx(spng_ctx_new(0), spng_ctx_free);
  EXPECT_EQ(spng_set_png_buffer(ctx.get(), png.data(), png.size()), 0);
  spng_ihdr ihdr{};
  EXPECT_EQ(spng_get_ihdr(ctx.get(), &ihdr), 0);
  EXPECT_EQ(ihdr.width, ihdr.height);
  out.side = ihdr.width;
  size_t size = 0;
  EXPECT_EQ(spng_decoded_image_size(ctx.get(), SPNG_FMT_G8, &size), 0);
  out.pixels.resize(size);
  EXPECT_EQ(spng_decode_image(ctx.get(), out.pixels.data(), size, SPNG_FMT_G8, 0), 0);
  return out;
}

// Needs zbarimg on the PATH; without it the exit status check fails. The process id in the file
// name keeps parallel test runs apart, and the binary option asks for the bytes without
// conversion.
std::string zbarRead(const std::string& png) {
  const auto path = std::filesystem::temp_directory_path() / ("velmor-qr-" + std::to_string(::getpid()) + ".png");
  std::ofstream(path, std::ios::binary) << png;
  std::string out;
  if (FILE* p = ::popen(("zbarimg --quiet --raw -Sbinary " + path.string()).c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    EXPECT_EQ(::pclose(p), 0);
  }
  std::filesystem::remove(path);
  return out;
}

TEST(ClientExport, TheQrCodeHoldsTheTextAtLevelMInTheSmallestVersion) {
  // Level M in byte mode holds 14 bytes in version 1 (21 modules) and
  // 2331 in version 40 (177 modules).
  struct Case {
    size_t bytes;
    int modules;
  };
  // A code of version v has 17 + 4v modules on a side. 14 bytes just fill version 1 with 21, one
  // byte more needs version 2 with 25, and 2331 bytes fill version 40 with 177.
  for (const auto& [bytes, modules] : std::vector<Case>{{14, 21}, {15, 25}, {2331, 177}}) {
    const std::string text(bytes, 'q');
    const std::string png = clientQrPng(text);
    ASSERT_FALSE(png.empty()) << bytes;
    Image image = decodePng(png);
    // The quiet zone adds 4 modules on each side, so the images measure from (21 + 8) * 5 = 145 to
    // (177 + 8) * 5 = 925 pixels.
    EXPECT_EQ(image.side, static_cast<uint32_t>((modules + 8) * 5)) << bytes;
    // The quiet zone is white; the finder pattern's corner module is a
    // black 5 by 5 square right after it.
    auto at = [&](uint32_t x, uint32_t y) { return static_cast<unsigned char>(image.pixels[y * image.side + x]); };
    // The quiet zone is 4 * 5 = 20 pixels wide, so row 19 is its last and has to be white over the
    // full width.
    for (uint32_t i = 0; i < image.side; ++i) EXPECT_EQ(at(i, 19), 255) << bytes;
    for (uint32_t y = 20; y < 25; ++y)
      for (uint32_t x = 20; x < 25; ++x) EXPECT_EQ(at(x, y), 0) << bytes;
  }
  // One byte more than the largest version holds gives an empty result and not a truncated code.
  EXPECT_EQ(clientQrPng(std::string(2332, 'q')), "");
}

// A separate decoder has to return the text byte for byte, line breaks included.
TEST(ClientExport, TheQrImageDecodesToTheConfigurationText) {
  const std::string text = profile("amneziawgv3", "DNS = 10.8.0.1\n");
  auto reply = clientExport(text);
  ASSERT_TRUE(reply.contains("qr_png"));
  EXPECT_FALSE(reply.contains("qr_error"));
  auto png = base::base64::decode(reply["qr_png"]);
  ASSERT_TRUE(png);
  EXPECT_EQ(zbarRead(*png), text);
}

TEST(ClientExport, TooLongForAQrCodeStillGivesTheLink) {
  // The padding alone exceeds the 2331 bytes a code can hold. Its lines have no '=', so they add
  // no fields to the link.
  std::string comments;
  while (comments.size() < 2400) comments += "# padding line of a long profile\n";
  const std::string text = profile("amneziawgv3", comments);
  auto reply = clientExport(text);
  EXPECT_TRUE(reply.contains("vpn_uri"));
  EXPECT_EQ(reply["qr_error"], kQrTooLarge);
  EXPECT_FALSE(reply.contains("qr_png"));
  // The link has no such size limit and still describes the whole profile, here one with a header
  // protection key.
  EXPECT_EQ(decodeLink(reply["vpn_uri"]).at("containers").as_array()[0].at("awg").at("protocol_version"), "3");
}

TEST(ClientExport, SplitValues) {
  EXPECT_EQ(splitValues(" a, ,b ,, c "), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(splitValues(""), std::vector<std::string>{});
  // Parts made only of blanks vanish, so the result is an empty list and not a list of empty
  // strings.
  EXPECT_EQ(splitValues(" , "), std::vector<std::string>{});
}

}  // namespace
}  // namespace velmor::awggateway
