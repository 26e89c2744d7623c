#include "internal/vpn/vpn_uri.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zlib.h>

#include "internal/base/text.hpp"
#include "internal/vpn/config.hpp"
#include "internal/testing/vpn_testdata.hpp"

namespace velmor::vpn {
namespace {

using namespace testdata;
namespace json = boost::json;

// An encoder independent of the decoder: zlib's compress2, OpenSSL's
// Base64, and the URL-safe alphabet made by hand.
std::string zlibCompress(const std::string& data) {
  // compressBound gives the worst-case size. compress2 reads `size` as the room available and
  // overwrites it with the bytes written, so the buffer has to be trimmed afterwards.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                      reinterpret_cast<const Bytef*>(data.data()), data.size(), 9),
            Z_OK);
  out.resize(size);
  return out;
}

std::string standardBase64(const std::string& bytes) {
  // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL that its
  // return value doesn't count. For 5 bytes the buffer is 4 * (7 / 3) + 1 = 9, and the resize
  // leaves 8.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string urlBase64NoPadding(const std::string& bytes) {
  std::string s = standardBase64(bytes);
  for (char& c : s) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

// The length is a separate argument so that a caller can announce a size that differs from the
// payload's. It is written with the high byte first: 300 becomes 00 00 01 2C.
std::string lengthPrefixed(const std::string& payload, std::uint32_t length) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(length >> (24 - 8 * i));
  return out + zlibCompress(payload);
}

std::string link(const std::string& payload) {
  return "vpn://" + urlBase64NoPadding(lengthPrefixed(payload, static_cast<std::uint32_t>(payload.size())));
}

// last_config is itself JSON serialized into a string, so the decoder has to parse twice. The host
// names and port around the config differ from the endpoint inside it, which shows which of them
// wins.
std::string amneziaDocument() {
  json::object awg{{"last_config", json::serialize(json::object{
                                       {"config", awg2()}, {"hostName", "ignored"}})},
                   {"port", "51820"}};
  return json::serialize(json::object{
      {"containers", json::array{json::object{{"container", "amnezia-awg"}, {"awg", awg}}}},
      {"defaultContainer", "amnezia-awg"},
      {"dns1", "1.1.1.1"},
      {"hostName", "198.51.100.10"}});
}

TEST(DecodeVPNURI, IndependentlyEncodedAmneziaDocument) {
  auto text = decodeVPNURI(link(amneziaDocument()));
  ASSERT_TRUE(text) << text.error().text();
  // The document carries a dns1 value, yet the expected text is normalized with empty ones. The
  // comparison therefore relies on awg2() giving the same text either way.
  EXPECT_EQ(*text, normalizeAWGConfig(awg2(), "", ""));
  auto parsed = parseWG(*text, 2);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->endpoint, "vpn.example.test:443");
}

TEST(DecodeVPNURI, PrefixesWhiteSpaceAndAlphabets) {
  std::string plain = "[Interface]\nPrivateKey = " + kPrivate + "\n";
  std::string body = urlBase64NoPadding(lengthPrefixed(plain, static_cast<std::uint32_t>(plain.size())));
  // Line breaks, spaces and a tab go in at offsets 10 and 20, so the decoder must drop white space
  // inside the Base64 and not just around the link.
  std::string broken = body.substr(0, 10) + "\n  " + body.substr(10, 10) + "\r\n\t" + body.substr(20);
  std::string standard = standardBase64(lengthPrefixed(plain, static_cast<std::uint32_t>(plain.size())));
  // Every form must give exactly `plain`. In the last one that means the byte order mark and the
  // spaces before "[Interface]" are removed.
  const std::string ok[] = {"vpn://" + body, "  VPN://" + body + "\n", "Awg://" + body, "amnezia://" + body,
                            "vpn://" + broken, "vpn://" + standard,
                            // no length prefix, compressed or not
                            "vpn://" + urlBase64NoPadding(zlibCompress(plain)),
                            "vpn://" + urlBase64NoPadding(plain), "vpn://" + standardBase64("\xEF\xBB\xBF  " + plain)};
  for (const auto& l : ok) {
    auto text = decodeVPNURI(l);
    ASSERT_TRUE(text) << l;
    EXPECT_EQ(*text, plain) << l;
  }
  // The entry with size() + 1 is well formed except that its announced length is one more than the
  // inflated text. The last entry begins like a configuration but holds 0xff, a byte that never
  // occurs in UTF-8.
  const std::string bad[] = {
      body,                 // no prefix
      "https://" + body,    // another scheme
      "vpn://",             // nothing after the prefix
      "vpn://   \n",
      "vpn://" + body + "!",  // not Base64
      "vpn://" + urlBase64NoPadding(lengthPrefixed(plain, static_cast<std::uint32_t>(plain.size()) + 1)),
      "vpn://" + urlBase64NoPadding("just some text"),
      "vpn://" + urlBase64NoPadding("{\"containers\":[1,2]}"),
      "vpn://" + std::string(524289, 'A'),
      "vpn://" + urlBase64NoPadding("[Interface]\n\xff\n"),
  };
  for (const auto& l : bad) {
    auto text = decodeVPNURI(l);
    // Only the start of the link is printed, because one entry is over half a million characters
    // long.
    ASSERT_FALSE(text) << l.substr(0, 40);
    EXPECT_EQ(text.error().text(), "VPN_URI_INVALID");
  }
}

// One row each for what a probe of the decoder found: a number beyond a
// double's range, a NUL in the container's name, nesting within the
// documented depth, and Unicode spaces inside the link.
TEST(DecodeVPNURI, EdgesOfTheDocumentAndTheLink) {
  // The object is left open on purpose: `fields` appends further members before closing it, and
  // `second` closes it as it is.
  const std::string last = R"({"client_priv_key":")" + kPrivate + R"(","client_ip":"10.0.0.2","server_pub_key":")" +
                           kPublic + R"(","hostName":"198.51.100.10","port":51820)";
  auto fields = [&](const std::string& extra) {
    return R"({"containers":[{"container":"a","awg":{"last_config":)" + last + extra + "}}}]}";
  };
  // The second of two containers holds the configuration.
  auto second = [&](const std::string& wanted) {
    // Container "b" has an empty last_config, so the endpoint checked below can only come from
    // "bb". Matching a mere prefix, or falling back to the first container, would lose it.
    return R"({"defaultContainer":")" + wanted +
           R"(","containers":[{"container":"b","awg":{"last_config":{}}},{"container":"bb","awg":{"last_config":)" +
           last + "}}}]}";
  };
  auto nested = [](int depth) {  // an object `depth` levels deep, the root included
    std::string open, close;
    // The loop adds depth - 1 arrays inside last_config, which is already at level 5 of the
    // document (root, containers, container, awg, last_config). A depth of 60 gives 5 + 59 = 64
    // levels, the limit, and 61 gives 65.
    for (int i = 1; i < depth; ++i) {
      open += "[";
      close += "]";
    }
    return R"(,"pad":)" + (depth > 1 ? open + close : std::string("0"));
  };
  struct Case {
    const char* why;
    std::string payload;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"an ordinary MTU", fields(R"(,"mtu":1280)"), true},
      {"an MTU beyond a double", fields(R"(,"mtu":1e400)"), false},
      {"a number beyond a double anywhere", fields(R"(,"note":-1e400)"), false},
      {"a container chosen by its whole name", second("bb"), true},
      {"a NUL in the default container", second(R"(bb\u0000)"), false},
      {"a NUL that would cut the name to another's", second(R"(b\u0000b)"), false},
      {"nested as deep as documented", fields(nested(kMaxJSONDepth - 4)), true},
      {"nested one level deeper", fields(nested(kMaxJSONDepth - 3)), false},
  };
  for (const auto& c : cases) {
    auto text = decodeVPNURI(link(c.payload));
    // A failed row doesn't stop the loop, so the text may be absent here and is looked at only
    // when present.
    EXPECT_EQ(text.has_value(), c.ok) << c.why << ": " << (text ? *text : text.error().text());
    if (text) {
      EXPECT_NE(text->find("Endpoint = 198.51.100.10:51820"), std::string::npos) << c.why;
    }
  }

  std::string plain = "[Interface]\nPrivateKey = " + kPrivate + "\n";
  std::string body = urlBase64NoPadding(lengthPrefixed(plain, static_cast<std::uint32_t>(plain.size())));
  // The inserted bytes are the UTF-8 forms of U+00A0, U+2003, U+3000 and U+2028. None is ASCII, so
  // a byte-wise isspace check would not be enough.
  std::string spaced = body.substr(0, 8) + "\xc2\xa0" + body.substr(8, 8) + "\xe2\x80\x83" + body.substr(16, 8) +
                       "\xe3\x80\x80\xe2\x80\xa8" + body.substr(24);
  EXPECT_EQ(decodeVPNURI("vpn://" + spaced).value_or("refused"), plain) << "Unicode spaces are spaces";
}

TEST(Inflate, LimitsAndTruncation) {
  // This is exactly kMaxPayload bytes, and one more is refused. The compressed stream is tiny, so
  // the limit must apply to the output.
  std::string big(262144, 'a');
  EXPECT_EQ(inflate(zlibCompress(big)), big);
  EXPECT_FALSE(inflate(zlibCompress(big + "a")));
  std::string stream = zlibCompress("hello");
  // All of "hello" can still be inflated here, but the stream never reaches its proper end, so
  // nothing is returned. Bytes after a complete stream, as in the last check, are ignored.
  EXPECT_FALSE(inflate(stream.substr(0, stream.size() - 2)));  // cut before its checksum
  EXPECT_FALSE(inflate("not zlib"));
  EXPECT_EQ(inflate(stream + "trailing"), "hello");
}

TEST(ConfigFromAmneziaJSON, ContainerChoice) {
  // Each container gets its own address, so the Address line in the result tells which one was
  // chosen.
  auto container = [](const char* name, const char* address) {
    return json::object{{"container", name},
                        {"awg", json::object{{"last_config", json::object{{"client_ip", address}}}}}};
  };
  json::object two{{"containers", json::array{container("a", "10.0.0.1"), container("b", "10.0.0.2")}},
                   {"defaultContainer", "b"}};
  EXPECT_NE(configFromAmneziaJSON(two).find("Address = 10.0.0.2/32\n"), std::string::npos);
  // A default that names no container falls back to the first one rather than failing.
  two["defaultContainer"] = "none";
  EXPECT_NE(configFromAmneziaJSON(two).find("Address = 10.0.0.1/32\n"), std::string::npos);
  json::object skipping{{"containers", json::array{1, "x", container("c", "10.0.0.3")}}};
  EXPECT_NE(configFromAmneziaJSON(skipping).find("Address = 10.0.0.3/32\n"), std::string::npos);

  EXPECT_EQ(configFromAmneziaJSON(json::object{{"containers", json::array{1, 2}}}), "");
  json::object noAwg{{"containers", json::array{json::object{{"container", "x"}}}}};
  EXPECT_EQ(configFromAmneziaJSON(noAwg), "");
  // client_ip sits beside last_config, not in it. An unusable last_config still gives no
  // configuration, while a usable one is completed from these outer fields.
  auto withLast = [](json::value last) {
    return json::object{{"containers", json::array{json::object{
                                           {"awg", json::object{{"last_config", last}, {"client_ip", "10.1.1.1"}}}}}}};
  };
  EXPECT_EQ(configFromAmneziaJSON(withLast("[1]")), "");
  EXPECT_EQ(configFromAmneziaJSON(withLast(5)), "");
  EXPECT_NE(configFromAmneziaJSON(withLast(R"({"mtu":1280})")).find("MTU = 1280\n"), std::string::npos);
  EXPECT_NE(configFromAmneziaJSON(withLast(R"({"mtu":1280})")).find("Address = 10.1.1.1/32\n"), std::string::npos);
}

TEST(ConfigFromAmneziaFields, BuildsTheTextLineByLine) {
  json::object root{{"dns1", "9.9.9.9"}};
  // The fields are deliberately out of order: S1 comes last here but is written before H1. Numbers
  // and strings are both accepted, the empty I1 and blank I2 leave no line, and the DNS line joins
  // dns1 from the root with secondary_dns from the fields.
  json::object fields{{"client_priv_key", kPrivate}, {"client_ip", "10.8.0.5"},  {"mtu", 1280},
                      {"Jc", 4},                     {"H1", 1234567890},         {"I1", ""},
                      {"I2", "  "},                  {"secondary_dns", "8.8.4.4"}, {"server_pub_key", kPublic},
                      {"psk_key", kPreshared},       {"hostName", "198.51.100.10"}, {"port", 51820},
                      {"persistent_keep_alive", "25"}, {"S1", 1.5}};
  EXPECT_EQ(configFromAmneziaFields(root, fields),
            "[Interface]\nPrivateKey = " + kPrivate + "\nAddress = 10.8.0.5/32\nDNS = 9.9.9.9, 8.8.4.4\n"
            "MTU = 1280\nJc = 4\nS1 = 1.5\nH1 = 1234567890\n\n[Peer]\nPublicKey = " + kPublic +
            "\nPresharedKey = " + kPreshared + "\nEndpoint = 198.51.100.10:51820\nAllowedIPs = 0.0.0.0/0\n"
            "PersistentKeepalive = 25\n");
  // The host already ends in a port, so `port` must not be appended a second time. In the list,
  // the number is kept as text and the null is skipped.
  json::object v6{{"hostName", "[2001:db8::1]:51820"}, {"port", "51820"},
                  {"allowed_ips", json::array{"10.0.0.0/8", 5, nullptr, "192.168.0.0/16"}}};
  std::string text = configFromAmneziaFields(json::object{}, v6);
  EXPECT_NE(text.find("Endpoint = [2001:db8::1]:51820\n"), std::string::npos) << text;
  EXPECT_NE(text.find("AllowedIPs = 10.0.0.0/8, 5, 192.168.0.0/16\n"), std::string::npos) << text;
}

TEST(NormalizeAWGConfig, PlaceholdersEscapesAndEmptyTags) {
  // The empty second DNS value takes its comma with it, the lone \r ends a line just as \r\n does,
  // and the I3 line is dropped because it has no value.
  EXPECT_EQ(normalizeAWGConfig("[Interface]\r\nDNS = $DNS1, $DNS2  \r\nI3 = \rI1 = <b 0x01>\n\n", "1.1.1.1", ""),
            "[Interface]\nDNS = 1.1.1.1\nI1 = <b 0x01>\n");
  // The doubled backslashes put a literal backslash and letter in the text, which must become real
  // line breaks and a tab.
  EXPECT_EQ(normalizeAWGConfig("[Interface]\\nDNS = $PRIMARY_DNS, $SECONDARY_DNS\\r\\nMTU\\t= 1280", "a", "b"),
            "[Interface]\nDNS = a, b\nMTU\t= 1280\n");
  // With both values empty the DNS line stays, unlike an empty I3.
  EXPECT_EQ(normalizeAWGConfig("  DNS = $DNS2, $DNS1\n", "", ""), "DNS =\n");
}

TEST(FirstJSONText, SkipsWhatIsNotText) {
  // The C++ null pointer stands for a member that isn't there, as distinct from a JSON null.
  // Booleans and arrays are passed over, not converted.
  json::value null = nullptr, yes = true, arr = json::array{"x"}, blank = "  ", word = " w ", n = 53, f = 1.5,
              big = 1e21;
  EXPECT_EQ(firstJSONText({nullptr, &null, &yes, &arr, &blank, &word}), "w");
  EXPECT_EQ(firstJSONText({&n}), "53");
  EXPECT_EQ(firstJSONText({&f}), "1.5");
  // The default formatting of a double this large would use an exponent, so all 22 digits are
  // checked.
  EXPECT_EQ(firstJSONText({&big}), "1000000000000000000000");
  EXPECT_EQ(firstJSONText({&null, &blank}), "");
}

}  // namespace
}  // namespace velmor::vpn
