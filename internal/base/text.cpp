/*
 * Text helpers, the Unicode-aware ones built on a single strict UTF-8 decoder. decodeRune yields a
 * code point and its length, and a length of 0 marks malformed input, which each caller treats in
 * its own way: trimming stops there, validation and the control check give their verdict, and
 * removeSpace copies the byte. The other helpers work on single bytes. Functions that return views
 * point into the caller's text, which must outlive them.
 */
#include "internal/base/text.hpp"

#include <algorithm>
#include <cctype>

#include <cstdint>

namespace velmor::base {
namespace {

bool isSpaceRune(std::uint32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+200B, the zero width space, lies just past this range and does not count as white space.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes the rune starting at s[i]; returns its length (0 when invalid).
size_t decodeRune(std::string_view s, size_t i, std::uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  // Continuation bytes (0x80 to 0xBF) cannot start a rune, and 0xC0 and 0xC1 could only start
  // overlong forms, so all of them give 0.
  size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return 0;
  // Keeps the payload bits of the lead byte: the mask is 0x1F for two bytes, 0x0F for three and
  // 0x07 for four.
  r = c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // Refuses values that fit a shorter form, surrogates and values past U+10FFFF. E0 80 AF, for
  // example, decodes to 0x2F, which needs one byte only.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return 0;
  }
  return n;
}

// Length of the white space rune ending at s[end-1], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  // Three bytes suffice because no white space rune is longer. For E2 80 83 the tries at 83 and at
  // 80 83 fail on a continuation byte, and the third decodes U+2003.
  for (size_t n = 1; n <= 3 && n <= end; ++n) {
    std::uint32_t r;
    if (decodeRune(s, end - n, r) == n) return isSpaceRune(r) ? n : 0;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    std::uint32_t r;
    size_t n = decodeRune(s, start, r);
    if (n == 0 || !isSpaceRune(r)) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t n = spaceBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(start, end - start);
}

bool isValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    std::uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  for (;;) {
    auto pos = s.find(sep);
    // Without a further separator pos is npos and substr takes the rest, so empty input gives one
    // empty piece.
    out.emplace_back(s.substr(0, pos));
    if (pos == std::string_view::npos) return out;
    s.remove_prefix(pos + 1);
  }
}

std::string join(const std::vector<std::string>& pieces, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) out += sep;
    out += pieces[i];
  }
  return out;
}

// The search goes on behind each match, so inserted text is not searched again. An empty `from`
// would match at 0 without advancing and loop forever.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (;;) {
    auto pos = s.find(from);
    out += s.substr(0, pos);
    if (pos == std::string_view::npos) return out;
    out += to;
    s.remove_prefix(pos + from.size());
  }
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::uint16_t> parseUint16(std::string_view s) {
  if (!allDigits(s)) return std::nullopt;
  // For zeros alone find_first_not_of gives npos, and the minimum then keeps the last digit:
  // "0000" becomes "0".
  s.remove_prefix(std::min(s.find_first_not_of('0'), s.size() - 1));
  // Five digits reach at most 99999, so the sum below cannot overflow.
  if (s.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : s) value = value * 10 + static_cast<std::uint32_t>(c - '0');
  if (value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool hasControl(std::string_view s, std::string_view allowed) {
  for (size_t i = 0; i < s.size();) {
    std::uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) return true;
    // `allowed` can excuse only characters below 0x20; DEL, the C1 controls and the separators are
    // refused even if listed.
    if (r < 0x20 && allowed.find(static_cast<char>(r)) != std::string_view::npos) {
      i += n;
      continue;
    }
    if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029) return true;
    i += n;
  }
  return false;
}

std::string removeSpace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    std::uint32_t r;
    size_t n = decodeRune(s, i, r);
    if (n == 0) {
      // Steps over one byte only, so a valid rune right after a broken one is still recognised.
      n = 1;
    } else if (isSpaceRune(r)) {
      i += n;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

std::optional<bool> parseBoolWord(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

std::string hexEncode(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  auto value = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = value(hex[i]), lo = value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // "4f" gives 4 and 15, hence 4 * 16 + 15 = 79, the byte 'O'.
    out += static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  // The cast matters because isspace is undefined for negative values, which bytes from 0x80 up
  // would give where char is signed.
  auto blank = [&](std::size_t at) { return std::isspace(static_cast<unsigned char>(line[at])) != 0; };
  while (i < line.size()) {
    while (i < line.size() && blank(i)) ++i;
    std::size_t start = i;
    while (i < line.size() && !blank(i)) ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::string cQuoted(std::string_view text) {
  std::string out = "\"";
  // Taken as unsigned, so bytes from 0x80 up reach the hexadecimal branch.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c >= 0x7f) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace velmor::base
