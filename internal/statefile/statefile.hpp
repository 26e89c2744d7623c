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

#include <string>
#include <string_view>

#include "internal/base/error.hpp"
#include "internal/base/fs.hpp"
#include "internal/base/json.hpp"

namespace velmor::statefile {

using base::Status;

inline constexpr std::size_t kMaxFileSize = 1048576;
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

// Stores `data` at `path` atomically with permission bits `mode`.
// `written`, when given, receives the new file's stamp.
[[nodiscard]] Status Bytes(const std::string& path, std::string_view data, unsigned mode,
                           base::FileStamp* written = nullptr);

// Stores `value` as compact JSON (no trailing newline) with mode 0600.
template <class T>
[[nodiscard]] Status Write(const std::string& path, const T& value) {
  return Bytes(path, base::json::encode(value), 0600);
}

}  // namespace velmor::statefile
