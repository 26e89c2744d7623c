// The access-list store file as the daemon reads it back: the lists and the
// addresses their names resolved to, written by the last save or refresh.
// Reading must never crash; what it accepts must compile for every server
// it names, and must survive being written back and read again unchanged,
// so that a refresh never leaves a file that the next start refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/awggateway/access_list.hpp"
#include "internal/statefile/statefile.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// A directory of this run's, in memory-backed storage, gone when the run
// ends normally.
struct Directory {
  std::string path;
  Directory() {
    char tmpl[] = "/dev/shm/velmor-access-fuzz-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    path = tmpl;
  }
  ~Directory() { std::filesystem::remove_all(path); }
};

const std::string& directory() {
  static const Directory dir;
  return dir.path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string path = directory() + "/access-lists.json";
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, data, size) == static_cast<ssize_t>(size));
  ::close(fd);

  auto lists = velmor::awggateway::loadAccessListsFile(path);
  if (!lists) {
    const std::string code = lists.error().code();
    check(code == "ACL_STATE_INVALID" || code == "ACL_SERVER_INVALID" || code == "ACL_TOO_LARGE" ||
          code == "ACL_DOMAIN_LINE" || code == "ACL_CIDR_LINE");
    return 0;
  }
  check(lists->compiledGlobal().has_value());
  for (const auto& [server, list] : lists->servers) check(lists->effective(server).has_value());

  auto written = velmor::statefile::Write(path, *lists);
  if (!written) {
    check(velmor::statefile::tooLarge(written.error()));
    return 0;
  }
  auto again = velmor::awggateway::loadAccessListsFile(path);
  check(again.has_value() && *again == *lists);
  return 0;
}
