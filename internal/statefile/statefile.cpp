#include "internal/statefile/statefile.hpp"

#include <fcntl.h>

#include <cerrno>

#include "internal/base/fs.hpp"

namespace velmor::statefile {
namespace {

using base::FileKind;
using base::TrustRule;

// Read: only a file that we alone could have written.
constexpr TrustRule kStateFile{.kind = FileKind::Regular, .exactBits = 0600, .links = 1,
                               .refusal = "untrusted state file"};
// Write: other bits of the directory (0700 or 0755) do not matter.
constexpr TrustRule kStateDirectory{.kind = FileKind::Directory, .forbiddenBits = 0022,
                                    .refusal = "untrusted state directory"};
// The target's bits are replaced by the write, so they are not examined.
constexpr TrustRule kTarget{.kind = FileKind::Regular, .links = 1, .refusal = "untrusted target"};

}  // namespace

base::Result<std::string> ReadBytes(const std::string& path) {
  base::FileStamp ignored;
  return ReadBytes(path, ignored);
}

base::Result<std::string> ReadBytes(const std::string& path, base::FileStamp& stamp) {
  VELMOR_ASSIGN_OR_RETURN(base::UniqueFd fd, base::openFile(path, O_RDONLY | O_NOFOLLOW));
  // Stamped before the read: a writer in place meanwhile moves the time, so
  // the stamp can only be older than the bytes, never newer.
  VELMOR_TRY(base::checkOpenFile(fd.get(), kStateFile, &stamp));
  auto data = base::readAtMost(fd.get(), kMaxFileSize, path);
  if (!data) return base::fail("state read failed");
  return data;
}

bool tooLarge(const base::Error& error) { return error.sysErrno() == EFBIG; }

bool Unchanged(const std::string& path, const base::FileStamp& stamp) {
  return base::unchangedFile(path, kStateFile, stamp);
}

Status Bytes(const std::string& path, std::string_view data, unsigned mode, ReadBack reader,
             base::FileStamp* written) {
  if (data.size() > reader.limit) return base::fail(base::Error("state file too large", EFBIG));
  VELMOR_TRY(base::checkPath(base::dirName(path), kStateDirectory));
  if (auto target = base::checkPath(path, kTarget); !target && !target.error().isNotExist()) return target;
  return base::replaceFile(path, data, mode, base::TempFile::Anonymous, written);
}

}  // namespace velmor::statefile
