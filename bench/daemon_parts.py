"""The daemon's control socket next to a bare Boost.Beast server on a Unix
socket: requests per second, median latency and idle memory."""

import json
import socket
import subprocess
import time

from benchlib import ROUNDS, Failed, log, median, unix_answers, wait_for

# Short runs in more rounds: the medians stand up better to the noise of a
# shared machine than one long run does.
DAEMON_ROUNDS = 5

# Two requests the daemon answers without touching the system: one refused
# before the service mutex is taken, one that goes through the handler and
# the mutex and is refused by the decoder.
REQUESTS = [
    ("GET /v1/nothing", "GET", "/v1/nothing", "", 405, "METHOD_NOT_ALLOWED"),
    ("POST consume \"x\"", "POST", "/v1/password-recovery/consume", "x", 400, "BAD_REQUEST"),
]
CLIENTS = [1, 4, 16]
WARMUP_MS = 300
MEASURE_MS = 1500


def request_bytes(method, target, body):
    """The bytes unix_load sends for the same request."""
    head = f"{method} {target} HTTP/1.1\r\nHost: localhost\r\n"
    if body or method == "POST":
        head += f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n"
    return (head + "\r\n" + body).encode()


def read_reply(s):
    """One whole reply, by its Content-Length, exactly as it came."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = s.recv(65536)
        if not chunk:
            raise Failed(f"the server closed the connection after {data!r}")
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    headers = parse_headers(head)
    length = int(headers.get("content-length", "0"))
    while len(rest) < length:
        chunk = s.recv(65536)
        if not chunk:
            raise Failed("the server closed the connection inside a reply")
        rest += chunk
    return head + b"\r\n\r\n" + rest


def parse_headers(head):
    headers = {}
    for line in head.decode().split("\r\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return headers


def replies(path):
    """Each request's reply, asked twice on one kept-alive connection: the
    second must equal the first, or a fixed reply cannot stand in for it."""
    got = {}
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(str(path))
        for name, method, target, body, _, _ in REQUESTS:
            raw = request_bytes(method, target, body)
            s.sendall(raw)
            first = read_reply(s)
            s.sendall(raw)
            if read_reply(s) != first:
                raise Failed(f"{path}: two different replies to {name}")
            got[name] = first
    return got


def check_daemon_reply(name, reply, status, code):
    head, _, body = reply.partition(b"\r\n\r\n")
    got_status = int(head.split(b" ", 2)[1])
    headers = parse_headers(head)
    try:
        got_code = json.loads(body)["error"]["code"]
    except (ValueError, KeyError, TypeError):
        got_code = None
    if (got_status, got_code) != (status, code):
        raise Failed(f"the daemon answers {name} with {got_status} {body!r}, not {status} {code}")
    wanted = {"content-type": "application/json", "cache-control": "no-store"}
    for header, value in wanted.items():
        if headers.get(header) != value:
            log(f"  note: the daemon answers {name} with {header}: {headers.get(header)!r}")
    if headers.get("connection", "").lower() == "close":
        log(f"  note: the daemon closes the connection after {name}")


# The daemon's start-up applies the gateway firewall: it gets a network
# namespace of its own and an empty /run, so that this machine's ruleset and
# /run stay as they were. unshare and sh exec in place, so the process is
# the daemon itself.
ISOLATED = ["unshare", "--net", "--mount", "sh", "-c",
            'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec "$@"', "sh"]


def start_daemon(bench, name="daemon"):
    d = bench.directory(name)
    sock = d / "run" / "api.sock"
    proc = bench.start(name, [*ISOLATED, bench.binary("velmor-awg-gatewayd"), "-state-dir", str(d / "state"),
                              "-socket", str(sock), "-web-group", "nogroup"], d)
    wait_for(lambda: unix_answers(sock), "the daemon's socket", alive=proc)
    return proc, sock


def start_bare(bench, answers, name="bare"):
    """The bare server, answering each request with the daemon's bytes."""
    d = bench.directory(name)
    sock = d / "bare.sock"
    args = [bench.binary("bare_server"), str(sock)]
    for i, (rname, method, target, _, _, _) in enumerate(REQUESTS):
        reply = d / f"reply{i}"
        reply.write_bytes(answers[rname])
        args += [method, target, str(reply)]
    proc = bench.start(name, args, d)
    wait_for(lambda: unix_answers(sock), "the bare server's socket", alive=proc)
    if replies(sock) != answers:
        raise Failed("the bare server's replies differ from the daemon's")
    return proc, sock


def load(bench, sock, request, connections, warmup_ms=WARMUP_MS, measure_ms=MEASURE_MS):
    _, method, target, body, status, _ = request
    args = [bench.binary("unix_load"), "-socket", str(sock), "-connections", str(connections),
            "-ms", str(measure_ms), "-warmup-ms", str(warmup_ms), "-method", method, "-target", target,
            "-body", body, "-status", str(status)]
    r = subprocess.run(args, capture_output=True, text=True, timeout=(warmup_ms + measure_ms) / 1000 + 30)
    if r.returncode != 0:
        raise Failed(f"unix_load on {sock}: {r.stdout.strip()} {r.stderr.strip()}")
    return json.loads(r.stdout)


def control_socket(bench):
    daemon, daemon_sock = start_daemon(bench)
    answers = replies(daemon_sock)
    for name, _, _, _, status, code in REQUESTS:
        check_daemon_reply(name, answers[name], status, code)
    bare, bare_sock = start_bare(bench, answers)
    for request in REQUESTS:
        for n in CLIENTS:
            ours, floor = [], []
            for _ in range(DAEMON_ROUNDS):
                ours.append(load(bench, daemon_sock, request, n))
                floor.append(load(bench, bare_sock, request, n))
            rps = (median([r["rps"] for r in ours]), median([r["rps"] for r in floor]))
            p50 = (median([r["p50_us"] for r in ours]), median([r["p50_us"] for r in floor]))
            clients = f"{n} client{'s' if n > 1 else ''}"
            log(f"  {request[0]}, {clients}: {rps[0]:.0f} vs {rps[1]:.0f} rps, p50 {p50[0]:.0f} vs {p50[1]:.0f} us")
            bench.add(f"daemon {request[0]}, {clients}", rps[0], rps[1], "req/s")
            bench.add(f"daemon {request[0]}, {clients}, p50", p50[0], p50[1], "us")
    bench.stop(bare)
    bench.stop(daemon)


def memory_kib(pid):
    """VmRSS and Pss of a process, in KiB."""
    def field(path, name):
        with open(path) as f:
            for line in f:
                if line.startswith(name + ":"):
                    return int(line.split()[1])
        raise Failed(f"no {name} in {path}")
    return field(f"/proc/{pid}/status", "VmRSS"), field(f"/proc/{pid}/smaps_rollup", "Pss")


def settle(bench, sock):
    """A short burst of each request, then a second of idleness."""
    for request in REQUESTS:
        load(bench, sock, request, 4, warmup_ms=0, measure_ms=300)
    time.sleep(1)


def idle_memory(bench):
    ours, floor = [], []
    for i in range(ROUNDS):
        daemon, daemon_sock = start_daemon(bench, f"memory-daemon{i}")
        answers = replies(daemon_sock)
        bare, bare_sock = start_bare(bench, answers, f"memory-bare{i}")
        settle(bench, daemon_sock)
        ours.append(memory_kib(daemon.pid))
        settle(bench, bare_sock)
        floor.append(memory_kib(bare.pid))
        bench.stop(bare)
        bench.stop(daemon)
    for i, figure in enumerate(("VmRSS", "Pss")):
        mine, base = median([m[i] for m in ours]) / 1024, median([m[i] for m in floor]) / 1024
        log(f"  idle {figure}: {mine:.1f} vs {base:.1f} MiB")
        bench.add(f"daemon idle {figure}", mine, base, "MiB")
