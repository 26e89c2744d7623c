// The one atomic, durable file replacement of the code base.
//
// The content is written to an anonymous O_TMPFILE file, which the kernel
// frees by itself if the process dies mid-write; only when it is complete
// and flushed does it get a name, for the moment between the link and the
// rename. A kill in that moment, or a file system without O_TMPFILE, can
// still leave a named temporary behind; the next write into the directory
// removes it.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "internal/base/fs.hpp"
#include "internal/base/random.hpp"
#include "internal/base/text.hpp"

namespace velmor::base {
namespace {

using FileId = std::pair<dev_t, ino_t>;

// A temporary gets its name, and stale ones are removed, only under this
// one lock, so the clean-up never takes the temporary of a write of this
// process that is about to be renamed. Named fallback temporaries exist
// for the whole write; they are listed here while they do.
struct Naming {
  std::mutex mu;
  std::set<FileId> inFlight;
  // Directories this process (`pid`) already cleaned. Only an interrupted
  // writer of another process leaves a temporary behind, so one clean-up
  // per directory is enough; listing a directory of thousands of client
  // files on every write is not.
  std::set<std::string> cleaned;
  pid_t pid = 0;
};

Naming& naming() {
  static Naming n;
  return n;
}

Result<std::string> tempPath(const std::string& dir) {
  VELMOR_ASSIGN_OR_RETURN(std::string bytes, randomBytes(sizeof(std::uint64_t)));
  std::uint64_t n = 0;
  std::memcpy(&n, bytes.data(), sizeof n);
  return fmt::format("{}/{}{}", dir, kTempPrefix, n);
}

bool ourNaming(std::string_view name) {
  return name.starts_with(kTempPrefix) && allDigits(name.substr(kTempPrefix.size()));
}

// Removes the temporaries that interrupted writes left in `dir`, the first
// time this process writes there. Best effort: the write at hand does not
// depend on it. Requires naming().mu.
void removeStale(const std::string& dir) {
  if (naming().pid != ::getpid()) {
    naming().cleaned.clear();
    naming().pid = ::getpid();
  }
  if (naming().cleaned.contains(dir)) return;
  std::unique_ptr<DIR, decltype([](DIR* p) { ::closedir(p); })> d(::opendir(dir.c_str()));
  if (!d) return;
  naming().cleaned.insert(dir);
  const uid_t me = ::geteuid();
  while (const dirent* e = ::readdir(d.get())) {
    if (!ourNaming(e->d_name)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != me || naming().inFlight.contains({st.st_dev, st.st_ino})) continue;
    ::unlinkat(::dirfd(d.get()), e->d_name, 0);
  }
}

// Gives the temporary its mode and content, flushed to stable storage. The
// inode, size and modification time stay what they are now through the
// link and the rename, so the stamp is taken here.
Status fill(int fd, std::string_view data, unsigned mode, const std::string& name, FileStamp* stamp) {
  if (::fchmod(fd, mode) != 0) return fail(Error::fromErrno("chmod", name, errno));
  VELMOR_TRY(writeAll(fd, data, name));
  if (::fsync(fd) != 0) return fail(Error::fromErrno("sync", name, errno));
  if (stamp) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail(Error::fromErrno("stat", name, errno));
    *stamp = stampOf(st);
  }
  return {};
}

Status renameOver(const std::string& temp, const std::string& path) {
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::fromErrno("rename", temp + " " + path, err));
  }
  return {};
}

// Names the complete anonymous file and renames it over `path`. The link
// goes through /proc/self/fd with AT_SYMLINK_FOLLOW because AT_EMPTY_PATH
// needs CAP_DAC_READ_SEARCH, which the web console does not have.
Status publishAnonymous(UniqueFd& fd, const std::string& dir, const std::string& path) {
  std::lock_guard lock(naming().mu);
  removeStale(dir);
  const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
  std::string temp;
  for (int attempt = 0;; ++attempt) {
    VELMOR_ASSIGN_OR_RETURN(temp, tempPath(dir));
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, temp.c_str(), AT_SYMLINK_FOLLOW) == 0) break;
    if (errno != EEXIST || attempt == 99) return fail(Error::fromErrno("link", temp, errno));
  }
  if (fd.close() != 0) {
    int err = errno;
    ::unlink(temp.c_str());
    return fail(Error::fromErrno("close", temp, err));
  }
  return renameOver(temp, path);
}

struct NamedTemp {
  UniqueFd fd;
  std::string path;
  FileId id;
};

// Creates the fallback temporary exclusively and lists it as in flight, so
// that a clean-up meanwhile leaves it alone.
Result<NamedTemp> createNamed(const std::string& dir) {
  std::lock_guard lock(naming().mu);
  for (int attempt = 0; attempt < 100; ++attempt) {
    VELMOR_ASSIGN_OR_RETURN(std::string temp, tempPath(dir));
    auto fd = openFile(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd && fd.error().sysErrno() == EEXIST) continue;
    if (!fd) return fail(fd.error());
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) {
      int err = errno;
      ::unlink(temp.c_str());
      return fail(Error::fromErrno("stat", temp, err));
    }
    naming().inFlight.insert({st.st_dev, st.st_ino});
    return NamedTemp{std::move(*fd), temp, {st.st_dev, st.st_ino}};
  }
  return fail(Error::fromErrno("open", dir + "/" + std::string(kTempPrefix) + "*", EEXIST));
}

Status replaceNamed(const std::string& dir, const std::string& path, std::string_view data, unsigned mode,
                    FileStamp* stamp) {
  VELMOR_ASSIGN_OR_RETURN(NamedTemp temp, createNamed(dir));
  Status st = fill(temp.fd.get(), data, mode, temp.path, stamp);
  if (st && temp.fd.close() != 0) st = fail(Error::fromErrno("close", temp.path, errno));
  std::lock_guard lock(naming().mu);
  if (st) {
    removeStale(dir);  // still listed in flight, so our own temporary stays
    st = renameOver(temp.path, path);
  } else {
    ::unlink(temp.path.c_str());
  }
  naming().inFlight.erase(temp.id);
  return st;
}

bool noTmpfileSupport(const Error& e) {
  int err = e.sysErrno();
  return err == EOPNOTSUPP || err == EISDIR || err == EINVAL;
}

}  // namespace

Status replaceFile(const std::string& path, std::string_view data, unsigned mode, TempFile how,
                   FileStamp* written) {
  const std::string dir = dirName(path);
  if (how == TempFile::Anonymous) {
    auto fd = openFile(dir, O_TMPFILE | O_WRONLY, 0600);
    if (fd) {
      VELMOR_TRY(fill(fd->get(), data, mode, path, written));
      VELMOR_TRY(publishAnonymous(*fd, dir, path));
      return syncDirectory(dir);
    }
    if (!noTmpfileSupport(fd.error())) return fail(fd.error());
  }
  VELMOR_TRY(replaceNamed(dir, path, data, mode, written));
  return syncDirectory(dir);
}

}  // namespace velmor::base
