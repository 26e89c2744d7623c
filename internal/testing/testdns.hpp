// Test-only: a scripted DNS server on 127.0.0.1 (UDP and TCP on one
// ephemeral port) whose replies are built with ldns from a script.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
// ldns #defines bool, true and false for C unless stdbool.h came first.
#include <stdbool.h>
// clang-format off
#include <ldns/ldns.h>
// clang-format on

#include <fmt/format.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/fs.hpp"
#include "internal/base/text.hpp"

namespace velmor::policyresolver::testdns {

// Runs a small DNS server on one background thread, so a test can decide what each query gets
// back. A UDP datagram or a length-prefixed TCP query is parsed with ldns, logged, and handed to
// the handler, whose bytes go back to the same client. A handler can make those bytes with the
// reply builder, or return its own, or nothing. The log is shared between the server thread and
// the test, so it is read and written under a mutex, and tests get copies of it.
struct Reply {
  int rcode = 0;
  int idDelta = 0;  // added to the query's ID
  bool qr = true;
  bool tc = false;
  std::string question{};  // "name. IN TYPE" in place of the query's own
  bool noQuestion = false;
  std::vector<std::string> answers{};  // zone-file lines
};

// The header counts and first question of a query. With no question, name stays empty and type and
// cls stay 0.
struct QueryInfo {
  std::uint16_t id = 0;
  std::string name;  // lower case, no trailing dot
  std::uint16_t type = 0;
  int cls = 0;
  int qdcount = 0;
  int otherCount = 0;  // answer + authority + additional
};

// Only the first question is decoded; qdcount still shows how many the header claimed. Throws when
// ldns cannot parse the bytes.
inline QueryInfo parseQuery(const std::string& bytes) {
  ldns_pkt* pkt = nullptr;
  if (ldns_wire2pkt(&pkt, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) !=
      LDNS_STATUS_OK) {
    throw std::runtime_error("unparsable query");
  }
  QueryInfo info;
  info.id = ldns_pkt_id(pkt);
  info.qdcount = ldns_pkt_qdcount(pkt);
  info.otherCount = ldns_pkt_ancount(pkt) + ldns_pkt_nscount(pkt) + ldns_pkt_arcount(pkt);
  if (ldns_rr_list_rr_count(ldns_pkt_question(pkt)) > 0) {
    const ldns_rr* q = ldns_rr_list_rr(ldns_pkt_question(pkt), 0);
    char* text = ldns_rdf2str(ldns_rr_owner(q));
    // Folded to lower case so that lookups by name match however the client spelled it:
    // "ExAmple.COM." is logged as "example.com".
    info.name = base::toLower(text);
    std::free(text);
    // The root name "." becomes an empty string here.
    if (info.name.ends_with('.')) info.name.pop_back();
    info.type = static_cast<std::uint16_t>(ldns_rr_get_type(q));
    info.cls = static_cast<int>(ldns_rr_get_class(q));
  }
  ldns_pkt_free(pkt);
  return info;
}

inline ldns_rr* rrFrom(const std::string& text, bool question) {
  ldns_rr* rr = nullptr;
  ldns_status st = question ? ldns_rr_new_question_frm_str(&rr, text.c_str(), nullptr, nullptr)
                            : ldns_rr_new_frm_str(&rr, text.c_str(), 0, nullptr, nullptr);
  if (st != LDNS_STATUS_OK) throw std::runtime_error("bad record " + text);
  return rr;
}

// The reply to `query` that `r` describes, as wire bytes.
inline std::string buildReply(const std::string& query, const Reply& r) {
  ldns_pkt* q = nullptr;
  if (ldns_wire2pkt(&q, reinterpret_cast<const std::uint8_t*>(query.data()), query.size()) !=
      LDNS_STATUS_OK) {
    throw std::runtime_error("unparsable query");
  }
  ldns_pkt* pkt = ldns_pkt_new();
  // The sum wraps at 16 bits: ID 65535 with idDelta 1 goes out as 0.
  ldns_pkt_set_id(pkt, static_cast<std::uint16_t>(ldns_pkt_id(q) + r.idDelta));
  ldns_pkt_set_qr(pkt, r.qr);
  ldns_pkt_set_rd(pkt, true);
  ldns_pkt_set_ra(pkt, true);
  // Only the flag is set; the scripted answers are still packed in full.
  ldns_pkt_set_tc(pkt, r.tc);
  ldns_pkt_set_rcode(pkt, static_cast<std::uint8_t>(r.rcode));
  if (!r.noQuestion) {
    // The question is cloned because both packets free their own records below.
    ldns_rr* question = r.question.empty() ? ldns_rr_clone(ldns_rr_list_rr(ldns_pkt_question(q), 0))
                                           : rrFrom(r.question, true);
    ldns_pkt_push_rr(pkt, LDNS_SECTION_QUESTION, question);
  }
  for (const auto& a : r.answers) ldns_pkt_push_rr(pkt, LDNS_SECTION_ANSWER, rrFrom(a, false));
  std::uint8_t* wire = nullptr;
  std::size_t size = 0;
  ldns_status st = ldns_pkt2wire(&wire, pkt, &size);
  ldns_pkt_free(pkt);
  ldns_pkt_free(q);
  if (st != LDNS_STATUS_OK) throw std::runtime_error("cannot pack reply");
  std::string out(reinterpret_cast<const char*>(wire), size);
  std::free(wire);
  return out;
}

// One logged query. For TCP, bytes excludes the two-byte length, so it can be given to buildReply
// as it is.
struct Received {
  std::string bytes;
  bool tcp = false;
  QueryInfo info;
};

// What to send back for one query; nullopt sends nothing. Over TCP the
// bytes are framed with their length by the server.
using Handler = std::function<std::optional<std::string>(const Received&)>;

class ScriptedDNS {
 public:
  explicit ScriptedDNS(Handler handler) : handler_(std::move(handler)) {
    // The TCP listener must share the UDP socket's port, which another
    // test may just have taken: try a few ports.
    for (int attempt = 0; attempt < 20 && tcp_.get() < 0; ++attempt) {
      // Port 0 lets the kernel choose a free port, which getsockname then reads back for the TCP
      // bind.
      udp_ = bound(SOCK_DGRAM, 0);
      sockaddr_in a{};
      socklen_t len = sizeof a;
      ::getsockname(udp_.get(), reinterpret_cast<sockaddr*>(&a), &len);
      port_ = ntohs(a.sin_port);
      tcp_ = bound(SOCK_STREAM, port_);
    }
    if (tcp_.get() < 0 || ::listen(tcp_.get(), 8) != 0) throw std::runtime_error("cannot listen");
    // Started last, once both sockets and the port are settled, since the thread uses them without
    // a lock.
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~ScriptedDNS() {
    thread_.request_stop();
    thread_.join();
  }

  std::string server() const { return fmt::format("127.0.0.1:{}", port_); }
  std::uint16_t port() const { return port_; }
  std::vector<Received> received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The name must be in the logged form, lower case without a trailing dot. Matches keep their
  // order of arrival.
  std::vector<Received> receivedFor(const std::string& name, std::uint16_t type) const {
    std::vector<Received> out;
    for (auto& r : received()) {
      if (r.info.name == name && r.info.type == type) out.push_back(r);
    }
    return out;
  }

 private:
  static base::UniqueFd bound(int type, std::uint16_t port) {
    base::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
    int one = 1;
    // Lets TCP bind while old connections on the port linger in TIME_WAIT. UDP goes without it, as
    // on Linux the option could let two sockets share one port.
    if (type == SOCK_STREAM) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return base::UniqueFd();
    return fd;
  }

  std::optional<std::string> answer(std::string bytes, bool tcp) {
    Received r{std::move(bytes), tcp, {}};
    r.info = parseQuery(r.bytes);
    {
      // The lock ends before the handler runs, so a handler may call received() without deadlock,
      // and finds the current query already in it.
      std::lock_guard lock(mu_);
      received_.push_back(r);
    }
    return handler_(r);
  }

  void serveUDP() {
    // Large enough for the payload of any IPv4 UDP datagram, so no query is cut short.
    std::string buf(65535, '\0');
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ssize_t n =
        ::recvfrom(udp_.get(), buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) return;
    buf.resize(static_cast<std::size_t>(n));
    if (auto reply = answer(std::move(buf), false)) {
      ::sendto(udp_.get(), reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&peer),
               len);
    }
  }

  // TCP may deliver a message in pieces, so this reads until size bytes are in. False means the
  // peer closed early, an error occurred, or the receive timeout passed.
  static bool readAll(int fd, char* buf, std::size_t size) {
    for (std::size_t got = 0; got < size;) {
      ssize_t n = ::recv(fd, buf + got, size - got, 0);
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Serves one query per connection, which closes on return. Without a reply, the client sees the
  // connection close with no data.
  void serveTCP() {
    base::UniqueFd conn(::accept4(tcp_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    timeval limit{1, 0};  // a stuck client must not stall the server
    ::setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    unsigned char prefix[2];
    if (!readAll(conn.get(), reinterpret_cast<char*>(prefix), 2)) return;
    // The length prefix is big-endian: bytes 0x01 0x2c give 1 * 256 + 44 = 300.
    std::string query((static_cast<std::size_t>(prefix[0]) << 8) | prefix[1], '\0');
    if (!readAll(conn.get(), query.data(), query.size())) return;
    auto reply = answer(std::move(query), true);
    if (!reply) return;
    std::string framed;
    framed.push_back(static_cast<char>((reply->size() >> 8) & 0xff));
    framed.push_back(static_cast<char>(reply->size() & 0xff));
    framed += *reply;
    ::send(conn.get(), framed.data(), framed.size(), MSG_NOSIGNAL);
  }

  void serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd fds[2] = {{udp_.get(), POLLIN, 0}, {tcp_.get(), POLLIN, 0}};
      // The 20 ms timeout bounds how long an idle server takes to notice a stop request, and so
      // how long the destructor waits in join.
      if (::poll(fds, 2, 20) <= 0) continue;
      if (fds[0].revents & POLLIN) serveUDP();
      if (fds[1].revents & POLLIN) serveTCP();
    }
  }

  Handler handler_;
  base::UniqueFd udp_, tcp_;
  std::uint16_t port_ = 0;
  // Guards received_ only; mutable so the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<Received> received_;
  std::jthread thread_;
};

}  // namespace velmor::policyresolver::testdns
