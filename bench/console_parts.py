"""The web console over TLS: static GET / next to nginx serving the same
file with the same key, and GET / while sign-ins derive their keys."""

import http.client
import json
import re
import shutil
import ssl
import subprocess
import threading
import time

from benchlib import NOBODY, REPO, ROUNDS, Failed, free_port, log, median, tcp_answers, wait_for

INDEX = REPO / "internal/awggatewayweb/frontend/index.html"
WRK_SECONDS = 5
SIGNINS = 8
SIGNIN_ROUNDS = 5
UNLOADED_SECONDS = 0.5


class Console:
    """A freshly initialised console, run as uid 65534 on 127.0.0.1."""

    def __init__(self, bench, name):
        self.dir = bench.directory(name)
        self.state = self.dir / "state"
        init = subprocess.run([bench.binary("velmor-awg-gateway-web"), "-init", "-state-dir", str(self.state),
                               "-uid", str(NOBODY), "-gid", str(NOBODY)], capture_output=True, text=True,
                              timeout=60)
        if init.returncode != 0:
            raise Failed(f"console -init: {init.stderr.strip()}")
        self.password = init.stdout.strip()
        self.port = free_port()
        self.origin = f"https://127.0.0.1:{self.port}"
        # No daemon and no recovery settings: neither a static file nor a
        # sign-in asks for them.
        self.proc = bench.start(name, [bench.binary("velmor-awg-gateway-web"), "-state-dir", str(self.state),
                                       "-settings", str(self.dir / "web.conf"),
                                       "-socket", str(self.dir / "api.sock"),
                                       "-listen", f"127.0.0.1:{self.port}"],
                                self.dir, user=NOBODY, group=NOBODY, extra_groups=[])
        wait_for(lambda: tcp_answers(self.port), "the console's listener", alive=self.proc)


NGINX_CONF = """\
daemon off;
master_process on;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log warn;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
  types {{ text/html html; }}
  charset utf-8;
  keepalive_requests 1000000;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate {dir}/server.crt;
    ssl_certificate_key {dir}/server.key;
    root {dir}/www;
    index index.html;
  }}
}}
"""


def start_nginx(bench, console):
    """nginx with one worker, serving index.html with the console's
    certificate and key, TLS 1.3 only, in a directory of its own."""
    d = bench.directory("nginx")
    (d / "www").mkdir(mode=0o755)
    (d / "tmp").mkdir(mode=0o700)
    shutil.copyfile(INDEX, d / "www" / "index.html")
    for name in ("server.crt", "server.key"):
        shutil.copyfile(console.state / name, d / name)
        (d / name).chmod(0o600)
    port = free_port()
    (d / "nginx.conf").write_text(NGINX_CONF.format(dir=d, port=port))
    proc = bench.start("nginx", ["nginx", "-p", str(d), "-c", str(d / "nginx.conf"), "-e", str(d / "error.log")], d)
    wait_for(lambda: tcp_answers(port), "nginx's listener", alive=proc)
    return proc, port


def tls_context(tls13=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    if tls13:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_3
    return ctx


def get_index(port):
    conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(tls13=True), timeout=30)
    conn.request("GET", "/")
    reply = conn.getresponse()
    body = reply.read()
    conn.close()
    return reply.status, body


def wrk(url):
    r = subprocess.run(["wrk", "-t2", "-c16", f"-d{WRK_SECONDS}s", "--latency", url], capture_output=True,
                       text=True, timeout=WRK_SECONDS + 60)
    if r.returncode != 0 or "Non-2xx" in r.stdout or "Socket errors" in r.stdout:
        raise Failed(f"wrk {url}: {r.stdout} {r.stderr}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    latency = {p: milliseconds(v) for p, v in re.findall(r"^\s+(50|90|99)%\s+(\S+)$", r.stdout, re.M)}
    return {"rps": rps, **latency}


def milliseconds(text):
    value, unit = re.fullmatch(r"([\d.]+)(us|ms|s|m)", text).groups()
    return float(value) * {"us": 0.001, "ms": 1, "s": 1000, "m": 60000}[unit]


def static_get(bench):
    console = Console(bench, "console")
    nginx, nginx_port = start_nginx(bench, console)
    expected = INDEX.read_bytes()
    for who, port in (("the console", console.port), ("nginx", nginx_port)):
        status, body = get_index(port)
        if (status, body) != (200, expected):
            raise Failed(f"{who} does not serve index.html on GET /: {status}, {len(body)} bytes")
    ours, floor = [], []
    for _ in range(ROUNDS):
        ours.append(wrk(f"https://127.0.0.1:{console.port}/"))
        floor.append(wrk(f"https://127.0.0.1:{nginx_port}/"))
    rps = median([r["rps"] for r in ours]), median([r["rps"] for r in floor])
    log(f"  GET / over TLS 1.3, 16 connections: {rps[0]:.0f} vs {rps[1]:.0f} rps")
    bench.add("console GET / TLS 1.3, 16 conns", rps[0], rps[1], "req/s")
    for p in ("50", "99"):
        lat = median([r[p] for r in ours]), median([r[p] for r in floor])
        bench.add(f"console GET / TLS 1.3, 16 conns, p{p}", lat[0], lat[1], "ms")
    bench.stop(nginx)
    bench.stop(console.proc)


class Getter(threading.Thread):
    """GET / in a loop on one kept-alive TLS connection, each request's
    start and end on the monotonic clock."""

    def __init__(self, port):
        super().__init__(daemon=True)
        self.conn = http.client.HTTPSConnection("127.0.0.1", port, context=tls_context(), timeout=30)
        self.samples = []
        self.running = True
        self.error = None

    def get(self):
        start = time.perf_counter()
        self.conn.request("GET", "/")
        reply = self.conn.getresponse()
        reply.read()
        end = time.perf_counter()
        if reply.status != 200:
            raise Failed(f"GET / answered {reply.status}")
        return start, end

    def run(self):
        try:
            while self.running:
                self.samples.append(self.get())
        except Exception as e:  # reported by the caller
            self.error = e

    def finish(self):
        self.running = False
        self.join()
        self.conn.close()
        if self.error:
            raise Failed(f"GET / during sign-ins: {self.error}")


class SignIn(threading.Thread):
    """One sign-in on a connection whose TLS handshake is already done, so
    that what overlaps the GETs is the sign-in alone."""

    def __init__(self, console, barrier):
        super().__init__(daemon=True)
        self.console, self.barrier = console, barrier
        self.conn = http.client.HTTPSConnection("127.0.0.1", console.port, context=tls_context(), timeout=60)
        self.conn.connect()
        self.sent = self.answered = None
        self.status = None

    def run(self):
        body = json.dumps({"username": "velmor", "password": self.console.password})
        try:
            self.barrier.wait()
            self.conn.request("POST", "/login", body=body, headers={"Origin": self.console.origin,
                                                                    "Content-Type": "application/json"})
            self.sent = time.perf_counter()
            reply = self.conn.getresponse()
            reply.read()
            self.answered = time.perf_counter()
            self.status = reply.status
        finally:
            self.conn.close()


def p99(latencies):
    ordered = sorted(latencies)
    return ordered[min(len(ordered) - 1, round(0.99 * (len(ordered) - 1)))]


def one_signin_round(bench, i):
    """Latencies (ms) of GET / unloaded, then of those sent while all eight
    sign-ins were in flight, on a fresh console (its sign-in limit allows
    one burst of eight). A GET sent then counts however late it ends: one
    held up behind the sign-ins is what this measures."""
    console = Console(bench, f"signin-console{i}")
    getter = Getter(console.port)
    for _ in range(20):
        getter.get()  # the handshake and a warm cache are not what is measured
    until = time.perf_counter() + UNLOADED_SECONDS
    unloaded = []
    while time.perf_counter() < until:
        start, end = getter.get()
        unloaded.append((end - start) * 1000)
    barrier = threading.Barrier(SIGNINS)
    signins = [SignIn(console, barrier) for _ in range(SIGNINS)]
    getter.start()
    for s in signins:
        s.start()
    for s in signins:
        s.join()
    getter.finish()
    if any(s.status != 200 for s in signins):
        raise Failed(f"sign-ins answered {[s.status for s in signins]}")
    begin, end = max(s.sent for s in signins), min(s.answered for s in signins)
    loaded = [(e - s) * 1000 for s, e in getter.samples if begin <= s < end]
    bench.stop(console.proc)
    return unloaded, loaded, end - begin


def get_during_signins(bench):
    unloaded, loaded, windows = [], [], []
    for i in range(SIGNIN_ROUNDS):
        u, lo, window = one_signin_round(bench, i)
        unloaded += u
        loaded += lo
        windows.append(window)
    if not loaded:
        raise Failed("no GET / was sent while the sign-ins were in flight")
    quiet, busy = p99(unloaded), p99(loaded)
    log(f"  GET / p99: {busy:.2f} ms during sign-ins ({len(loaded)} GETs sent in {sum(windows):.2f} s), "
        f"{quiet:.2f} ms unloaded ({len(unloaded)} GETs)")
    bench.add(f"console GET / p99, {SIGNINS} sign-ins vs none", busy, quiet, "ms")
    bench.add("GETs measured during the sign-ins", len(loaded), None, "")
