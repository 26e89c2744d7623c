#!/usr/bin/python3
"""A DNS server for the access-list benchmark: it answers A and AAAA for
the names of a table, each reply sent a fixed delay after its query came
in, every query on its own due time so that concurrent queries are
answered concurrently. The delay stands in for a resolver across the
internet; the kernel here has no netem to add it on the link.

  access_responder.py TABLE ADDRESS DELAY_MS STATS

TABLE holds one "name ipv4 ipv6" line per name; other names get a name
error. It serves UDP and TCP on ADDRESS port 53 and prints "ready" once
both listen. On SIGUSR1 it writes what it saw since the last one (queries
by transport and type, names it did not know, how long after its query
each reply went out, and how long after a name's A reply its AAAA query
came in) as one JSON object to STATS; on SIGTERM it does the same and
exits.

The delay is the bench's floor, so it is kept exact: a datagram's arrival
is the kernel's receive time stamp, one thread sends every reply at its
due time on the monotonic clock rather than at an event loop's next turn
(which comes a millisecond or so late), and the responder runs at a low
real-time priority, so that builds on this small shared machine do not
hold its replies back (they added 0.5 to 1.5 ms to the mean, and tens of
milliseconds to the slowest replies). It only ever blocks in the kernel.
"""

import heapq
import ipaddress
import json
import os
import signal
import socket
import statistics
import struct
import sys
import threading
import time

TYPE_A, TYPE_AAAA, CLASS_IN = 1, 28, 1
TTL = 300
NXDOMAIN, FORMERR = 3, 1
# Linux's SO_TIMESTAMPNS (the socket module does not name it): every
# datagram carries its arrival time as a struct timespec on CLOCK_REALTIME.
SO_TIMESTAMPNS = 35
TIMESPEC = struct.Struct("@qq")


def load_table(path):
    table = {}
    with open(path) as f:
        for line in f:
            name, v4, v6 = line.split()
            table[name.lower()] = {TYPE_A: ipaddress.IPv4Address(v4).packed,
                                   TYPE_AAAA: ipaddress.IPv6Address(v6).packed}
    return table


def parse_question(query):
    """(id, flags, name, qtype, end of question) or None for a message that
    is not one uncompressed question of class IN."""
    if len(query) < 12:
        return None
    qid, flags, qdcount = struct.unpack("!HHH", query[:6])
    if qdcount != 1 or flags & 0x8000:
        return None
    labels, pos = [], 12
    while pos < len(query) and query[pos] != 0:
        length = query[pos]
        if length & 0xC0 or pos + 1 + length > len(query):
            return None
        labels.append(query[pos + 1:pos + 1 + length].decode("ascii", "replace"))
        pos += 1 + length
    if pos + 5 > len(query):
        return None
    qtype, qclass = struct.unpack("!HH", query[pos + 1:pos + 5])
    if qclass != CLASS_IN:
        return None
    return qid, flags, ".".join(labels).lower(), qtype, pos + 5


class Responder:
    """The answers, their due times, and the figures of what was seen."""

    def __init__(self, table, delay, stats_path):
        self.table = table
        self.delay = delay
        self.stats_path = stats_path
        self.lock = threading.Condition()
        self.due = []  # (due time, serial, send, reply, arrival)
        self.serial = 0
        self.reset()

    def reset(self):
        self.counts = {}
        self.unknown = 0
        self.late = []
        self.sent = {}  # (name, A) -> when its reply went out
        self.turnaround = []

    def answer(self, query, transport):
        """The reply to one query and its (name, type), or None when there
        is not even an ID to answer with."""
        parsed = parse_question(query)
        if parsed is None:
            if len(query) < 2:
                return None
            return query[:2] + struct.pack("!HHHHH", 0x8000 | FORMERR, 0, 0, 0, 0), None
        qid, flags, name, qtype, end = parsed
        kind = {TYPE_A: "A", TYPE_AAAA: "AAAA"}.get(qtype, str(qtype))
        record = self.table.get(name)
        with self.lock:
            self.counts[f"{transport} {kind}"] = self.counts.get(f"{transport} {kind}", 0) + 1
            self.unknown += record is None
        data = record.get(qtype) if record else None
        # Opcode and RD echoed, recursion available.
        reply_flags = 0x8000 | (flags & 0x7900) | 0x0080 | (0 if record is not None else NXDOMAIN)
        head = struct.pack("!HHHHHH", qid, reply_flags, 1, 1 if data else 0, 0, 0)
        body = query[12:end]
        if data:
            # The owner is a pointer to the question's name at offset 12.
            body += struct.pack("!HHHIH", 0xC00C, qtype, CLASS_IN, TTL, len(data)) + data
        return head + body, (name, qtype)

    def schedule(self, query, transport, arrival, send):
        answered = self.answer(query, transport)
        if answered is None:
            return
        reply, key = answered
        with self.lock:
            # A client asks for a name's AAAA once its A reply is in: the
            # gap is what the client itself adds to every exchange (the
            # path there and back, and its own work), apart from the delay.
            if key and key[1] == TYPE_AAAA and (key[0], TYPE_A) in self.sent:
                self.turnaround.append((arrival - self.sent.pop((key[0], TYPE_A))) * 1000)
            self.serial += 1
            heapq.heappush(self.due, (arrival + self.delay, self.serial, send, reply, arrival, key))
            if self.due[0][1] == self.serial:
                self.lock.notify()

    def send_when_due(self):
        while True:
            with self.lock:
                while not self.due or self.due[0][0] > time.monotonic():
                    self.lock.wait(self.due[0][0] - time.monotonic() if self.due else None)
                _, _, send, reply, arrival, key = heapq.heappop(self.due)
            try:
                send(reply)
            except OSError:
                continue  # a TCP client that left
            sent = time.monotonic()
            with self.lock:
                self.late.append((sent - arrival) * 1000)
                if key and key[1] == TYPE_A:
                    self.sent[key] = sent

    def dump(self):
        with self.lock:
            late, turnaround = sorted(self.late), sorted(self.turnaround)
            stats = {"queries": self.counts, "unknown_names": self.unknown, "replies": len(late)}
            self.reset()
        if late:
            stats.update(delay_median_ms=round(statistics.median(late), 3),
                         delay_mean_ms=round(statistics.mean(late), 3), delay_p99_ms=round(late[int(len(late) * 0.99)], 3), delay_max_ms=round(late[-1], 3))
        if turnaround:
            stats.update(turnaround_median_ms=round(statistics.median(turnaround), 3),
                         turnaround_mean_ms=round(statistics.mean(turnaround), 3),
                         turnaround_p99_ms=round(turnaround[int(len(turnaround) * 0.99)], 3))
        # Whole or not at all: the bench waits for the file to appear.
        with open(self.stats_path + ".tmp", "w") as f:
            json.dump(stats, f)
        os.replace(self.stats_path + ".tmp", self.stats_path)


def serve_udp(responder, sock):
    while True:
        data, ancillary, _, peer = sock.recvmsg(65535, socket.CMSG_SPACE(TIMESPEC.size))
        arrival = time.monotonic()
        for level, kind, value in ancillary:
            if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(value) >= TIMESPEC.size:
                seconds, nanoseconds = TIMESPEC.unpack(value[:TIMESPEC.size])
                # The kernel's stamp moved onto the monotonic clock.
                arrival -= time.time() - (seconds + nanoseconds / 1e9)
        responder.schedule(data, "udp", arrival, lambda reply, peer=peer: sock.sendto(reply, peer))


def read_exactly(conn, size):
    data = b""
    while len(data) < size:
        chunk = conn.recv(size - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def serve_tcp_connection(responder, conn):
    # Several queries on one connection each get their reply when it falls
    # due; the scheduler's one thread never interleaves two writes.
    with conn:
        while (prefix := read_exactly(conn, 2)) is not None:
            query = read_exactly(conn, struct.unpack("!H", prefix)[0])
            if query is None:
                break
            responder.schedule(query, "tcp", time.monotonic(),
                               lambda reply: conn.sendall(struct.pack("!H", len(reply)) + reply))
        # Replies still due go out before the connection closes.
        time.sleep(responder.delay + 0.05)


def serve_tcp(responder, listener):
    while True:
        conn, _ = listener.accept()
        threading.Thread(target=serve_tcp_connection, args=(responder, conn), daemon=True).start()


def real_time():
    """SCHED_FIFO for this thread and every thread it starts later."""
    try:
        os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(10))
    except OSError as e:
        print(f"access_responder: no real-time priority ({e}); replies may come late", file=sys.stderr)


def main(table_path, address, delay_ms, stats_path):
    real_time()
    responder = Responder(load_table(table_path), delay_ms / 1000, stats_path)
    udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    udp.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
    udp.bind((address, 53))
    tcp = socket.create_server((address, 53))
    # The signals are taken by the main thread alone, in sigwait; every
    # other thread starts with them blocked.
    signals = {signal.SIGUSR1, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, signals)
    for target, arg in ((responder.send_when_due, None), (serve_udp, udp), (serve_tcp, tcp)):
        args = () if arg is None else (responder, arg)
        threading.Thread(target=target, args=args, daemon=True).start()
    print("ready", flush=True)
    while True:
        received = signal.sigwait(signals)
        responder.dump()
        if received == signal.SIGTERM:
            return


if __name__ == "__main__":
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    main(sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4])
