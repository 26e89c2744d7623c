// The browser files compressed for the wire: a router's console is often
// reached over a slow link, and the page's scripts and texts shrink to a
// third. Compressing costs a few milliseconds once; the files never change
// while the program runs.
#include <zlib.h>

#include <map>
#include <string>

#include "internal/awggatewayweb/embedded.hpp"

namespace velmor::awggatewayweb {

namespace {

// Empty when zlib fails, which leaves the file to go uncompressed.
std::string gzip(std::string_view data) {
  z_stream z{};
  // 15 window bits plus 16 asks for the gzip wrapper; its time stamp stays
  // zero, so the same file always gives the same bytes.
  if (deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return "";
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : "";
}

const std::map<std::string_view, std::string>& table() {
  static const std::map<std::string_view, std::string> compressed = [] {
    std::map<std::string_view, std::string> m;
    for (const auto& file : embeddedFiles()) {
      std::string g = gzip(file.data);
      if (!g.empty() && g.size() < file.data.size()) m.emplace(file.name, std::move(g));
    }
    return m;
  }();
  return compressed;
}

}  // namespace

std::string_view gzipped(const EmbeddedFile& file) {
  auto it = table().find(file.name);
  return it == table().end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace velmor::awggatewayweb
