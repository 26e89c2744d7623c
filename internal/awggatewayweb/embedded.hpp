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

namespace velmor::awggatewayweb {

// The file's bytes as a gzip stream (RFC 1952), when that is smaller than
// the file; empty otherwise. Every file is compressed once, on the first
// call, and kept for the life of the program.
std::string_view gzipped(const EmbeddedFile& file);

}  // namespace velmor::awggatewayweb
