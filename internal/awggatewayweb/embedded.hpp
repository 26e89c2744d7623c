// The browser application's files, built into the program from frontend/.
#pragma once

#include <span>
#include <string_view>

namespace velmor::awggatewayweb {

struct EmbeddedFile {
  std::string_view name;  // relative to frontend/, slash-separated
  std::string_view data;
};

// Sorted by name.
std::span<const EmbeddedFile> embeddedFiles();

}  // namespace velmor::awggatewayweb
