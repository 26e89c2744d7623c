/*
 * Turns bytes into Base64 text three at a time, and text back into bytes through a bit
 * accumulator. Both directions rest on the same two alphabet strings: encode indexes them, while
 * decode looks characters up in tables that reverse builds from them on first use. Padding is
 * stripped before the decoding loop, so an '=' that remains fails the lookup like a foreign
 * character.
 */
#include "internal/base/base64.hpp"

#include <array>

namespace velmor::base::base64 {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::array<int, 256> reverse(std::string_view chars) {
  std::array<int, 256> table;
  table.fill(-1);
  for (size_t i = 0; i < chars.size(); ++i) table[static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
  return table;
}

}  // namespace

std::string encode(std::string_view bytes, Alphabet alphabet, Padding padding) {
  std::string_view chars = alphabet == Alphabet::Standard ? kStandard : kUrl;
  std::string out;
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    for (int shift : {18, 12, 6, 0}) out += chars[(v >> shift) & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits. "f" is 0x66, so v is 0x660000 and its top sextets are 25
    // and 32, "Zg", followed by two '='.
    unsigned v = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0u);
    out += chars[(v >> 18) & 63];
    out += chars[(v >> 12) & 63];
    if (rest == 2) out += chars[(v >> 6) & 63];
    if (padding == Padding::With) out.append(3 - rest, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Alphabet alphabet, Padding padding) {
  static const auto standard = reverse(kStandard);
  static const auto url = reverse(kUrl);
  const auto& table = alphabet == Alphabet::Standard ? standard : url;
  if (padding == Padding::With) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  // A single leftover character carries six bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    // Bits already written out are shifted off the top; at most six unread ones are waiting here.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

}  // namespace velmor::base::base64
