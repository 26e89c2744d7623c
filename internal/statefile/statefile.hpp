// Trusted state files: the one way the daemon reads and writes its JSON
// state, keys, provider files and firewall scripts.
//
// Reading refuses anything a local attacker could have planted: a symbolic
// link, a second hard link, a foreign owner or permission bits other than
// 0600. Writing refuses an untrusted directory or target, and replaces the
// file atomically and durably (temporary file, fsync, rename, directory
// fsync): after a crash the old or the new content is there, never a mix.
//
// Safe to call from several threads for different paths; writers of one
// path are serialised by their callers.
#pragma once

#include <limits>
#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/json.hpp"

namespace velmor::statefile {

using base::Status;

inline constexpr std::size_t kMaxFileSize = 1048576;

// Who reads a file back decides how large it may be written: a write that
// its reader would refuse fails before anything is replaced, so that no
// write can leave a file the daemon cannot read again.
struct ReadBack {
  std::size_t limit;
};
// The readers of this package (ReadBytes, Read).
inline constexpr ReadBack kStateReader{kMaxFileSize};
// Files handed to another program (firewall scripts for nft), which the
// daemon never reads back.
inline constexpr ReadBack kNoReader{std::numeric_limits<std::size_t>::max()};
// Temporary files exist only while a write is in progress; one that a killed
// writer left is removed by the first write into its directory of each later
// process.
inline constexpr std::string_view kTempPrefix = base::kTempPrefix;

// Reads the trusted file at `path` (at most kMaxFileSize bytes). A missing
// file gives the system's error, for which isNotExist() is true.
[[nodiscard]] base::Result<std::string> ReadBytes(const std::string& path);
// ReadBytes that also tells which version of the file it read.
[[nodiscard]] base::Result<std::string> ReadBytes(const std::string& path, base::FileStamp& stamp);

// Whether `path` is still the trusted file of `stamp`, without reading it:
// a caller that kept what it read or wrote last may use that instead.
bool Unchanged(const std::string& path, const base::FileStamp& stamp);

// Reads and leniently decodes the trusted JSON file at `path` into `out`:
// unknown keys are ignored, absent keys keep out's values.
template <class T>
[[nodiscard]] Status Read(const std::string& path, T& out) {
  VELMOR_ASSIGN_OR_RETURN(std::string data, ReadBytes(path));
  return base::json::decode(data, out, base::json::Mode::Lenient);
}

// Stores `data` at `path` atomically with permission bits `mode`. Data
// longer than `reader` takes is "state file too large" (errno EFBIG, see
// tooLarge) and nothing is written. `written`, when given, receives the
// new file's stamp.
[[nodiscard]] Status Bytes(const std::string& path, std::string_view data, unsigned mode,
                           ReadBack reader = kStateReader, base::FileStamp* written = nullptr);

// Stores `value` as compact JSON (no trailing newline) with mode 0600, at
// most kMaxFileSize bytes of it.
template <class T>
[[nodiscard]] Status Write(const std::string& path, const T& value) {
  return Bytes(path, base::json::encode(value), 0600);
}

// Whether a write failed because its reader would refuse the file.
bool tooLarge(const base::Error& error);

}  // namespace velmor::statefile
