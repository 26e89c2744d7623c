// The daemon's state files as it reads them back from disk: gateway.json, a
// server's record and its client list, an uplink record. Whatever a crash,
// an old release or a hand's edit left there, reading must never crash, and
// what reading accepts must survive being written back and read again
// unchanged: the daemon must never make its own state unreadable. A client
// list that decodes has as many clients as the count that does not decode.
//
// Input: one byte choosing the file, then its bytes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/awggateway/gateway_state.hpp"
#include "internal/statefile/statefile.hpp"
#include "internal/vpn/server_store.hpp"
#include "internal/vpn/uplink_store.hpp"

namespace {

namespace vpn = velmor::vpn;
namespace ag = velmor::awggateway;
namespace statefile = velmor::statefile;

void check(bool ok) {
  if (!ok) std::abort();
}

// A state directory tree as the daemon makes it (0700, this user's), in
// memory-backed storage so that the many writes cost little.
struct Tree {
  std::string dir;
  std::string vpnRoot;
  Tree() {
    char tmpl[] = "/dev/shm/velmor-state-fuzz-XXXXXX";
    check(::mkdtemp(tmpl) != nullptr);
    dir = tmpl;
    vpnRoot = dir + "/vpn";
    for (const std::string& d : {vpnRoot, vpnRoot + "/servers", vpnRoot + "/server-secrets",
                                 vpnRoot + "/server-secrets/amneziawgv3--s1", vpnRoot + "/tunnels"}) {
      check(::mkdir(d.c_str(), 0700) == 0);
    }
  }
  // A run that ends normally leaves nothing behind.
  ~Tree() { std::filesystem::remove_all(dir); }
};

const Tree& tree() {
  static const Tree t;
  return t;
}

// The bytes as they would lie on disk: a whole file of this user's, 0600.
void place(const std::string& path, std::string_view bytes) {
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  check(fd >= 0);
  check(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// A server whose client list the input may be.
vpn::ServerRecord server() {
  vpn::ServerRecord r;
  r.input.name = "s1";
  r.input.transport = "amneziawgv3";
  r.input.listenAddress = "0.0.0.0";
  r.input.listenPort = 51822;
  r.input.serverAddress = "10.77.0.1/24";
  r.input.clientNetwork = "10.77.0.0/24";
  r.createdAt = r.updatedAt = "2027-01-03T12:00:00Z";
  return r;
}

template <class T>
void writeBackAndReadAgain(const std::string& path, const T& accepted, auto read) {
  auto written = statefile::Write(path, accepted);
  if (!written) {
    // Only what is too large to read back may be refused, and then the
    // file holds what it held.
    check(statefile::tooLarge(written.error()));
    return;
  }
  auto again = read();
  check(again.has_value() && *again == accepted);
}

void gatewayState(std::string_view bytes) {
  const std::string path = tree().dir + "/gateway.json";
  place(path, bytes);
  auto state = ag::loadStateFile(path);
  if (!state) return;
  auto written = ag::writeStateFile(path, *state);
  if (!written) {
    check(written.error().code() == "AWG_GATEWAY_STATE_TOO_LARGE");
    return;
  }
  auto again = ag::loadStateFile(path);
  check(again.has_value() && *again == *state);
}

void serverRecord(std::string_view bytes) {
  vpn::ServerStore store(tree().vpnRoot);
  const std::string path = store.recordPath("amneziawgv3", "s1");
  place(path, bytes);
  auto record = store.load("amneziawgv3", "s1");
  auto all = store.records();
  if (!record) return;
  check(all.has_value() && all->size() == 1 && all->front() == *record);
  writeBackAndReadAgain(path, *record, [&] { return store.load("amneziawgv3", "s1"); });
}

void clientList(std::string_view bytes) {
  vpn::ServerStore store(tree().vpnRoot);
  const vpn::ServerRecord owner = server();
  const std::string path = store.clientsPath(owner.input.transport, owner.input.name);
  place(path, bytes);
  auto clients = store.clients(owner);
  auto counted = store.clientCount(owner);
  if (!clients) return;
  check(counted.has_value() && *counted == static_cast<std::int64_t>(clients->size()));
  writeBackAndReadAgain(path, *clients, [&] { return store.clients(owner); });
}

void uplinkRecord(std::string_view bytes) {
  vpn::UplinkStore store(tree().vpnRoot);
  const std::string path = store.recordPath("amneziawgv3", "u1");
  place(path, bytes);
  auto record = store.load("amneziawgv3", "u1");
  auto all = store.records();
  if (!record) return;
  check(all.has_value() && all->size() == 1 && all->front() == *record);
  writeBackAndReadAgain(path, *record, [&] { return store.load("amneziawgv3", "u1"); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: gatewayState(bytes); break;
    case 1: serverRecord(bytes); break;
    case 2: clientList(bytes); break;
    default: uplinkRecord(bytes); break;
  }
  return 0;
}
