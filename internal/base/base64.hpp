// Base64 in the standard and URL-safe alphabets, with or without padding,
// decoding as strictly as the link and key formats need: characters outside
// the alphabet, misplaced padding and impossible lengths are refused.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::base::base64 {

enum class Alphabet { Standard, Url };
enum class Padding { With, Without };

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::Standard,
                   Padding padding = Padding::With);
std::optional<std::string> decode(std::string_view text, Alphabet alphabet = Alphabet::Standard,
                                  Padding padding = Padding::With);

}  // namespace velmor::base::base64
