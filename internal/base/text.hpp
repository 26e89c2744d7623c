// Text helpers with the exact rules the configuration formats rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::base {

// Removes leading and trailing white space: the ASCII blanks and the Unicode
// space characters (U+0085, U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
std::string_view trimSpace(std::string_view s);
// Whether `s` is well-formed UTF-8 (no overlong forms, no surrogates).
bool isValidUtf8(std::string_view s);
// ASCII lower case; other bytes unchanged.
std::string toLower(std::string_view s);
// Splits at every occurrence of `sep`, keeping empty pieces.
std::vector<std::string> split(std::string_view s, char sep);
// Joins with `sep` between the pieces.
std::string join(const std::vector<std::string>& pieces, std::string_view sep);
// Replaces every occurrence of `from` (non-empty) by `to`.
std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);
// Whether every byte is an ASCII digit and there is at least one.
bool allDigits(std::string_view s);
// A decimal number from 0 to 65535 (a port, a timer): ASCII digits only,
// leading zeros allowed however many; nullopt otherwise.
std::optional<std::uint16_t> parseUint16(std::string_view s);
// Whether `s` holds something that is no character of a one-line text: a
// C0 control (but those in `allowed`), DEL, a C1 control (U+0080-U+009F,
// NEL among them), the line and paragraph separators U+2028 and U+2029, or
// bytes that are not UTF-8. Some reader of every file or command line the
// text may reach takes each of them for the end of a line.
bool hasControl(std::string_view s, std::string_view allowed = {});
// `s` without any of the white space that trimSpace removes.
std::string removeSpace(std::string_view s);
// The boolean words "1", "t", "T", "TRUE", "true", "True" and their false
// counterparts "0", "f", "F", "FALSE", "false", "False".
std::optional<bool> parseBoolWord(std::string_view s);
// Lower-case hexadecimal, and its inverse (nullopt for odd lengths or other
// characters; either case is read).
std::string hexEncode(std::string_view bytes);
std::optional<std::string> hexDecode(std::string_view hex);
// The white-space separated fields of a line, as views into it.
std::vector<std::string_view> fields(std::string_view line);
// `text` as a double-quoted string with the escapes of a C string literal
// (\", \\, \n, \t, \r, \xNN for other control and non-ASCII bytes): the
// form nft reads in its scripts.
std::string cQuoted(std::string_view text);

}  // namespace velmor::base
