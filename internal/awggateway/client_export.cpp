#include "internal/awggateway/client_export.hpp"

#include <qrencode.h>
#include <spng.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "internal/base/base64.hpp"
#include "internal/base/json.hpp"
#include "internal/base/netaddr.hpp"
#include "internal/base/text.hpp"

namespace velmor::awggateway {
namespace {

// Both sizes enter the image side: a code of 21 modules gives (21 + 2 * 4) * 5 = 145 pixels.
constexpr int kModulePixels = 5;
constexpr int kQuietModules = 4;

// Every "key = value" line of the text, all sections in one table; a later
// key replaces an earlier one.
std::map<std::string, std::string> configFields(std::string_view text) {
  std::map<std::string, std::string> fields;
  for (const auto& line : base::split(text, '\n')) {
    // Only the first '=' separates, so the padding at the end of a Base64 key stays in the value.
    // Section headers and blank lines have no '=' and are skipped.
    const size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    fields[std::string(base::trimSpace(std::string_view(line).substr(0, eq)))] =
        std::string(base::trimSpace(std::string_view(line).substr(eq + 1)));
  }
  return fields;
}

// A missing key and an empty value give the same empty string, and the callers below treat both as
// not set.
std::string field(const std::map<std::string, std::string>& fields, const std::string& key) {
  auto it = fields.find(key);
  return it == fields.end() ? std::string() : it->second;
}

boost::json::array stringList(const std::vector<std::string>& values) {
  boost::json::array out;
  for (const auto& v : values) out.emplace_back(v);
  return out;
}

// The port as a JSON number: 0 unless it is a decimal number.
std::int64_t portNumber(std::string_view port) {
  std::int64_t n = 0;
  // The whole text has to be consumed: "51821" gives 51821, while "wg", "80x" and a number too
  // large for 64 bits give 0.
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  return ec == std::errc() && end == port.data() + port.size() ? n : 0;
}

// zlib's stream of `data` at the default level, after its length as four
// big-endian bytes.
std::string lengthAndDeflate(std::string_view data) {
  // compressBound gives the largest possible output, so the buffer starts too long. compress2 then
  // puts the real length into `size`, and the final resize cuts the rest off.
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(4 + size, '\0');
  const auto n = static_cast<std::uint32_t>(data.size());
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  // Only a lack of memory or a too small buffer fails, and compressBound
  // rules the latter out.
  if (compress2(reinterpret_cast<Bytef*>(out.data() + 4), &size, reinterpret_cast<const Bytef*>(data.data()),
                static_cast<uLong>(data.size()), Z_DEFAULT_COMPRESSION) != Z_OK) {
    throw std::bad_alloc();
  }
  out.resize(4 + size);
  return out;
}

}  // namespace

std::vector<std::string> splitValues(std::string_view text) {
  std::vector<std::string> out;
  for (const auto& part : base::split(text, ',')) {
    auto v = base::trimSpace(part);
    if (!v.empty()) out.emplace_back(v);
  }
  return out;
}

std::string clientShareLink(std::string_view text, std::string_view host, std::string_view port) {
  const auto fields = configFields(text);
  boost::json::object inner;
  inner["config"] = text;
  inner["hostName"] = host;
  inner["port"] = portNumber(port);
  // The fields keep their own names here, and the aliases below are added beside them. Keys are
  // case-sensitive, so "MTU" and "mtu" can both be present.
  for (const auto& [k, v] : fields) inner[k] = v;
  for (const auto& [alias, key] : {std::pair{"client_priv_key", "PrivateKey"}, {"server_pub_key", "PublicKey"},
                                   {"psk_key", "PresharedKey"}, {"client_ip", "Address"}, {"mtu", "MTU"},
                                   {"persistent_keep_alive", "PersistentKeepalive"}}) {
    if (auto v = field(fields, key); !v.empty()) inner[alias] = v;
  }
  inner["allowed_ips"] = stringList(splitValues(field(fields, "AllowedIPs")));
  // The default goes only under the alias. A profile without an MTU line therefore gets "mtu" but
  // no "MTU".
  if (field(fields, "MTU").empty()) inner["mtu"] = "1280";

  boost::json::object awg;
  // The inner document is stored as a string, so a reader has to parse JSON twice.
  awg["last_config"] = base::json::encode(boost::json::value(inner));
  awg["isThirdPartyConfig"] = true;
  // The port stays text here and is a number in the inner document: "wg" is kept as "wg" here but
  // becomes 0 there.
  awg["port"] = port;
  awg["transport_proto"] = "udp";
  // An empty HeaderProtectionKey counts as absent and gives version "2".
  awg["protocol_version"] = field(fields, "HeaderProtectionKey").empty() ? "2" : "3";

  boost::json::object doc;
  doc["containers"] = boost::json::array{boost::json::object{{"container", "amnezia-awg"}, {"awg", awg}}};
  doc["defaultContainer"] = "amnezia-awg";
  doc["description"] = "Velmor AWG";
  doc["hostName"] = host;
  const auto dns = splitValues(field(fields, "DNS"));
  if (dns.size() > 0) doc["dns1"] = dns[0];
  if (dns.size() > 1) doc["dns2"] = dns[1];

  const std::string json = base::json::encode(boost::json::value(doc));
  return "vpn://" + base::base64::encode(lengthAndDeflate(json), base::base64::Alphabet::Url,
                                         base::base64::Padding::Without);
}

std::string clientQrPng(std::string_view text) {
  // The length is passed explicitly, so the text needs no terminating zero. Version 0 lets the
  // library pick the smallest size that fits, and a null result becomes the empty string.
  std::unique_ptr<QRcode, decltype(&QRcode_free)> qr(
      QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                        QR_ECLEVEL_M),
      QRcode_free);
  if (!qr) return "";
  const int modules = qr->width;
  const int side = (modules + 2 * kQuietModules) * kModulePixels;
  // Grey-scale, one byte a pixel: white everywhere, black modules.
  std::string pixels(static_cast<size_t>(side) * side, '\xff');
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules; ++x) {
      // libqrencode keeps a module's colour in the lowest bit of its byte. The other bits describe
      // its role and must be masked off.
      if ((qr->data[y * modules + x] & 1) == 0) continue;
      for (int dy = 0; dy < kModulePixels; ++dy) {
        // The quiet zone shifts each module: with a side of 145, module (0, 0) starts at row 20
        // and column 20, so its first row begins at 20 * 145 = 2900.
        const size_t row = static_cast<size_t>((y + kQuietModules) * kModulePixels + dy) * side;
        pixels.replace(row + (x + kQuietModules) * kModulePixels, kModulePixels, kModulePixels, '\0');
      }
    }
  }
  std::unique_ptr<spng_ctx, decltype(&spng_ctx_free)> png(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  if (!png) throw std::bad_alloc();
  spng_ihdr ihdr{};
  ihdr.width = static_cast<uint32_t>(side);
  ihdr.height = static_cast<uint32_t>(side);
  ihdr.bit_depth = 8;
  ihdr.color_type = SPNG_COLOR_TYPE_GRAYSCALE;
  // The first error skips the remaining steps. Output to a buffer and the header both have to be
  // set before encoding.
  int err = spng_set_option(png.get(), SPNG_ENCODE_TO_BUFFER, 1);
  if (!err) err = spng_set_ihdr(png.get(), &ihdr);
  if (!err) err = spng_encode_image(png.get(), pixels.data(), pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  // The finished buffer belongs to the caller and comes from malloc, hence std::free as its
  // deleter.
  std::unique_ptr<void, decltype(&std::free)> out(err ? nullptr : spng_get_png_buffer(png.get(), &size, &err),
                                                  std::free);
  // The image is well formed by construction; only memory can run out.
  if (err || !out) throw std::bad_alloc();
  return std::string(static_cast<const char*>(out.get()), size);
}

std::map<std::string, std::string> clientExport(std::string_view text) {
  std::map<std::string, std::string> reply{{"config", std::string(text)}};
  auto endpoint = base::splitHostPort(field(configFields(text), "Endpoint"));
  if (!endpoint) return reply;
  reply["vpn_uri"] = clientShareLink(text, endpoint->host, endpoint->port);
  if (auto png = clientQrPng(text); !png.empty()) {
    reply["qr_png"] = base::base64::encode(png);
  } else {
    reply["qr_error"] = kQrTooLarge;
  }
  return reply;
}

}  // namespace velmor::awggateway
