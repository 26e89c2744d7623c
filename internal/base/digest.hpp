// SHA-256, for the hashes this system compares or derives numbers from.
#pragma once

#include <array>
#include <initializer_list>
#include <string>
#include <string_view>

namespace velmor::base {

std::array<unsigned char, 32> sha256(std::string_view data);
// Lower-case hexadecimal.
std::string sha256Hex(std::string_view data);
// Of the parts one after the other, without joining them first.
std::string sha256Hex(std::initializer_list<std::string_view> parts);

}  // namespace velmor::base
