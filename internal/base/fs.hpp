// The file layer shared by both programs: owned descriptors, the one trust
// check, the one bounded read, the one directory flush and the one atomic
// replacement. errno is turned into an Error here, once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.hpp"

namespace velmor::base {

// Owns a file descriptor and closes it when it leaves scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { close(); }
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred close would swallow.
  int close();

 private:
  int fd_;
};

// Opens `path` (O_CLOEXEC is always added); "open <path>: <strerror>" on
// failure.
[[nodiscard]] Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode = 0);

// Creates `path` and its missing ancestors with `mode` (less the umask).
// Existing directories keep their mode; an existing non-directory fails.
[[nodiscard]] Status mkdirAll(const std::string& path, unsigned mode);

// The directory part of `path` ("." when there is none).
std::string dirName(const std::string& path);

// Removes the file and flushes its directory.
[[nodiscard]] Status removeFileAndSync(const std::string& path);

struct DirEntry {
  std::string name;
  bool isDir = false;  // a real directory, not a link to one
};
// The entries of a directory but "." and "..", in no particular order.
[[nodiscard]] Result<std::vector<DirEntry>> listDir(const std::string& dir);

// True when the path, after following links, is a regular file.
bool isRegularFile(const std::string& path);

// Writes all of `data` to `fd`, retrying short writes; errors name `path`.
[[nodiscard]] Status writeAll(int fd, std::string_view data, const std::string& path);

// Reads `fd` to its end, but never more than `limit` bytes: a longer file
// is "read <path>: File too large" (EFBIG), so that a planted or runaway
// file cannot exhaust memory.
[[nodiscard]] Result<std::string> readAtMost(int fd, std::size_t limit, const std::string& path);

inline constexpr std::size_t kDefaultReadLimit = 1048576;

// The whole content of the file at `path` (symbolic links followed), at
// most `limit` bytes; a missing file's error answers isNotExist().
[[nodiscard]] Result<std::string> readFile(const std::string& path, std::size_t limit = kDefaultReadLimit);

// One version of a file, told from another without reading it: every
// replaceFile gives the path a new inode, and an edit in place moves the
// modification time (nanoseconds) or the size. A default stamp names no file.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = -1;
  std::int64_t mtimeSec = 0;
  long mtimeNsec = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
FileStamp stampOf(const struct stat& st);

enum class FileKind { Regular, Directory };

// What makes a file or directory trustworthy to one caller. The rule is
// data so that every caller states its own and reports its own refusal.
struct TrustRule {
  FileKind kind = FileKind::Regular;
  bool ownedByUs = true;                                // owner must be the effective user id
  unsigned forbiddenBits = 0;                           // permission bits that must be clear
  std::optional<unsigned> exactBits = std::nullopt;     // permission bits (07777) that must match
  std::optional<nlink_t> links = std::nullopt;          // exact hard-link count
  std::optional<std::uint64_t> maxSize = std::nullopt;  // largest size in bytes
  std::string_view refusal = {};                        // the error text when the rule is broken
};

// Whether `st` satisfies `rule`.
bool meetsRule(const struct stat& st, const TrustRule& rule);
// Checks the open file `fd`; a failing fstat is a refusal too. `stamp`,
// when given, receives the version of the file checked.
[[nodiscard]] Status checkOpenFile(int fd, const TrustRule& rule, FileStamp* stamp = nullptr);
// Whether `path` (a final symbolic link not followed) still satisfies
// `rule` and is still the version of `stamp`: one lstat, no read.
bool unchangedFile(const std::string& path, const TrustRule& rule, const FileStamp& stamp);
// Checks `path` without following a final symbolic link (a link is neither
// a regular file nor a directory, so it is refused). An lstat error comes
// back as "lstat <path>: <strerror>", keeping its errno.
[[nodiscard]] Status checkPath(const std::string& path, const TrustRule& rule);

// Flushes the directory itself, so that a rename or removal in it survives
// a crash.
[[nodiscard]] Status syncDirectory(const std::string& dir);

// Temporary files of replaceFile are named this prefix plus random digits.
inline constexpr std::string_view kTempPrefix = ".velmor-write-";

// How replaceFile makes its temporary file. Anonymous (O_TMPFILE) leaves
// nothing behind even when the process is killed mid-write; Named is the
// fallback that replaceFile takes by itself where the file system lacks
// O_TMPFILE, and can be asked for so that tests reach it.
enum class TempFile { Anonymous, Named };

// Replaces the file at `path` by `data` with permission bits `mode` (set
// through the open file, so the umask does not narrow them): the content is
// written to a temporary file in the same directory and flushed, linked as
// ".velmor-write-<digits>", renamed over `path`, and the directory is
// flushed. A reader, or a crash, sees the old or the new content whole; on
// any failure before the rename the old content stays and no temporary
// file remains. Temporaries of that naming (regular files owned by us) left
// in the directory by an earlier, interrupted write are removed; those of a
// write still in progress in this process are not. Makes no trust checks:
// the caller does that before. `written`, when given, receives the stamp of
// the new file.
[[nodiscard]] Status replaceFile(const std::string& path, std::string_view data, unsigned mode,
                                 TempFile temp = TempFile::Anonymous, FileStamp* written = nullptr);

}  // namespace velmor::base
