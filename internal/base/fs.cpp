/*
 * Wraps the POSIX file calls so that descriptors close themselves and failures come back as
 * values. Descriptors come from openFile and pass through UniqueFd, which readFile and
 * syncDirectory rely on to close on early returns. The checks by path and by open descriptor share
 * meetsRule and differ only in where their stat data comes from. Reading and writing loop until
 * the data is complete, since one system call may move only part of it.
 */
#include "internal/base/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace velmor::base {

// Without the self-check, a self-move would close the descriptor and keep -1. An error from
// closing the old descriptor is dropped here; call close() first where it matters.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The member is reset even when ::close fails, so a second call or the destructor does nothing and
// returns 0. On Linux the number is already released by then, and closing it again could hit a
// descriptor another thread has just opened.
int UniqueFd::close() {
  int rc = fd_ >= 0 ? ::close(fd_) : 0;
  fd_ = -1;
  return rc;
}

Result<UniqueFd> openFile(const std::string& path, int flags, mode_t mode) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return fail(Error::fromErrno("open", path, errno));
  return UniqueFd(fd);
}

std::string dirName(const std::string& path) {
  // Trailing slashes are skipped first, then the last component, then the run of slashes before
  // it. For "/a//b", end is 4, slash is 3 and last is 1, which gives "/a".
  auto end = path.find_last_not_of('/');
  if (end == std::string::npos) return path.empty() ? "." : "/";
  auto slash = path.rfind('/', end);
  if (slash == std::string::npos) return ".";
  auto last = path.find_last_not_of('/', slash);
  return last == std::string::npos ? "/" : path.substr(0, last + 1);
}

Status mkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  // stat follows links, so a link to a directory counts as an existing directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, ENOTDIR));
  }
  std::string parent = dirName(path);
  // Ancestors are made first, each with the same mode, so the mode must let this process write and
  // search or the next level fails. The recursion ends at an existing directory or where dirName
  // yields ".", "/" or the path itself.
  if (parent != path && parent != "." && parent != "/") VELMOR_TRY(mkdirAll(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved at once because the stat below may overwrite errno.
    int err = errno;
    // Someone else may have made it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(Error::fromErrno("mkdir", path, err));
  }
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::fromErrno("write", path, errno));
    // A short write only moves the view forward, so the next pass sends the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> readAtMost(int fd, std::size_t limit, const std::string& path) {
  // Read straight into the result, sized by the file's current size and
  // not zero-filled first: state files of hundreds of kilobytes are read on
  // every client change, and then grow by an entry, which the spare room
  // takes without moving them.
  constexpr std::size_t kSpare = 4096;
  struct stat st;
  std::size_t room = 65536;
  // The extra byte lets one pass find the end: a 10-byte file gives room for 11, the first read
  // brings 10 and the next returns 0 without growing the buffer.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) room = static_cast<std::size_t>(st.st_size) + 1;
  std::string data;
  data.reserve(std::min(room, limit + 1) + kSpare);
  std::size_t want = std::min(room, limit + 1);
  bool end = false;
  int err = 0;
  while (!end && err == 0) {
    // One byte past the limit tells a file of exactly `limit` bytes from a
    // longer one without reading the rest.
    if (data.size() > limit) return fail(Error::fromErrno("read", path, EFBIG));
    const std::size_t have = data.size();
    // Another pass happens only after the last one filled the buffer. It doubles, with a floor of
    // 4096 bytes for files reporting size 0, and stops at limit + 1.
    if (have == want) want = std::min(std::max<std::size_t>(have * 2, 4096), limit + 1);
    // The first `have` bytes survive the resize, and the returned size becomes the string's
    // length. The callback can return nothing else, so the end and the error leave through
    // captured variables.
    data.resize_and_overwrite(want, [&](char* p, std::size_t n) {
      std::size_t size = have;
      while (size < n) {
        ssize_t got = ::read(fd, p + size, n - size);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
          err = errno;
          break;
        }
        if (got == 0) {
          end = true;
          break;
        }
        size += static_cast<std::size_t>(got);
      }
      return size;
    });
  }
  if (err != 0) return fail(Error::fromErrno("read", path, err));
  return data;
}

FileStamp stampOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, static_cast<std::int64_t>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec};
}

Result<std::string> readFile(const std::string& path, std::size_t limit) {
  VELMOR_ASSIGN_OR_RETURN(UniqueFd fd, openFile(path, O_RDONLY));
  return readAtMost(fd.get(), limit, path);
}

// Unset optional fields pass. The mask 07777 includes the set-id and sticky bits, so mode 04600
// does not match exactBits of 0600.
bool meetsRule(const struct stat& st, const TrustRule& rule) {
  bool kind = rule.kind == FileKind::Regular ? S_ISREG(st.st_mode) : S_ISDIR(st.st_mode);
  unsigned bits = st.st_mode & 07777;
  return kind && (!rule.ownedByUs || st.st_uid == ::geteuid()) && (bits & rule.forbiddenBits) == 0 &&
         (!rule.exactBits || bits == *rule.exactBits) && (!rule.links || st.st_nlink == *rule.links) &&
         (!rule.maxSize || static_cast<std::uint64_t>(st.st_size) <= *rule.maxSize);
}

// Rule and stamp use the same fstat result, so the stamp describes exactly the version that
// passed. On refusal `stamp` is left untouched.
Status checkOpenFile(int fd, const TrustRule& rule, FileStamp* stamp) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !meetsRule(st, rule)) return fail(std::string(rule.refusal));
  if (stamp) *stamp = stampOf(st);
  return {};
}

// The rule is tested again because a chmod or chown alters neither inode, size nor modification
// time, so the stamp alone would not show it.
bool unchangedFile(const std::string& path, const TrustRule& rule, const FileStamp& stamp) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && meetsRule(st, rule) && stampOf(st) == stamp;
}

Status checkPath(const std::string& path, const TrustRule& rule) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return fail(Error::fromErrno("lstat", path, errno));
  if (!meetsRule(st, rule)) return fail(std::string(rule.refusal));
  return {};
}

Status syncDirectory(const std::string& dir) {
  VELMOR_ASSIGN_OR_RETURN(UniqueFd fd, openFile(dir, O_RDONLY | O_DIRECTORY));
  if (::fsync(fd.get()) != 0) return fail(Error::fromErrno("sync", dir, errno));
  // Closed by hand because the destructor would discard the error.
  if (fd.close() != 0) return fail(Error::fromErrno("close", dir, errno));
  return {};
}

// The unlink comes first, so an error from the flush means the name is already gone, and calling
// again reports a missing file.
Status removeFileAndSync(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return fail(Error::fromErrno("remove", path, errno));
  return syncDirectory(dirName(path));
}

bool isRegularFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::vector<DirEntry>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fail(Error::fromErrno("open", dir, errno));
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    // An entry that vanishes before the lstat is still listed, with isDir false. This must precede
    // the push_back, which moves the name away.
    bool isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    out.push_back({std::move(name), isDir});
  }
  ::closedir(d);
  return out;
}

}  // namespace velmor::base
