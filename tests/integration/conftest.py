"""Fixtures that run the real velmor-awg-gatewayd as root in temporary
directories, and a raw HTTP client for its Unix socket."""

import grp
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import time

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
FATAL = re.compile(r"^velmor-awg-gatewayd 0\.1\.0~dev31\+[0-9a-f]{40}: (.*)\n$")


SIMROUTER = str(REPO / "tools/simrouter/simrouter")


def gatewayd_path():
    path = os.environ.get("VELMOR_GATEWAYD") or str(REPO / "build/release/cmd/velmor-awg-gatewayd/velmor-awg-gatewayd")
    assert os.access(path, os.X_OK), f"daemon binary not built: {path}"
    return path


@pytest.fixture(scope="session")
def gatewayd():
    if os.geteuid() != 0:
        pytest.fail("the integration tests run the daemon as root")
    return gatewayd_path()


@pytest.fixture(scope="session")
def web_group():
    """An unprivileged group that every Debian system has."""
    return grp.getgrnam("nogroup")


def fatal_text(stderr):
    m = FATAL.match(stderr)
    assert m, f"not one fatal line: {stderr!r}"
    return m.group(1)


def wait_for(predicate, timeout=10.0, what="condition"):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"timed out waiting for {what}")


# A daemon on this machine starts by applying the gateway firewall: it gets
# a network namespace of its own and an empty /run, so that neither the
# machine's ruleset nor its /run is touched. The socket lives in the test's
# directory and is reached from outside as before.
ISOLATED = ["unshare", "--net", "--mount", "sh", "-c",
            'mount --make-rprivate / && mount -t tmpfs tmpfs /run && exec "$@"', "sh"]


class Daemon:
    """One daemon process with its own state directory and socket."""

    def __init__(self, binary, tmp, group, wrap=(), extra=()):
        self.state = tmp / "state"
        self.socket = tmp / "run" / "api.sock"
        # The daemon's own command line; `args` runs it isolated.
        self.command = [binary, "-state-dir", str(self.state), "-socket", str(self.socket), "-web-group", group,
                        *extra]
        self.args = [*wrap, *ISOLATED, *self.command]
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(self.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        wait_for(lambda: self.answers() or self.proc.poll() is not None, what="the socket")
        assert self.proc.poll() is None, self.proc.communicate()
        return self

    def answers(self):
        try:
            connect(self.socket, timeout=1).close()
            return True
        except OSError:
            return False

    def stop(self, sig=signal.SIGTERM, timeout=15):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        out, err = self.proc.communicate()
        return self.proc.returncode, err


@pytest.fixture
def daemon_factory(gatewayd, web_group, tmp_path):
    started = []

    def make(wrap=(), extra=()):
        d = Daemon(gatewayd, tmp_path, web_group.gr_name, wrap, extra)
        started.append(d)
        return d

    yield make
    for d in started:
        if d.proc is not None:
            d.stop(signal.SIGKILL)


@pytest.fixture
def daemon(daemon_factory):
    return daemon_factory().start()


def connect(path, timeout=10.0):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.connect(str(path))
    return s


def read_all(s):
    chunks = []
    while True:
        try:
            b = s.recv(65536)
        except ConnectionResetError:
            break
        if not b:
            break
        chunks.append(b)
    return b"".join(chunks)


def exchange(path, raw, timeout=10.0):
    """Sends raw bytes and returns everything until the daemon closes."""
    with connect(path, timeout) as s:
        try:
            s.sendall(raw)
        except (BrokenPipeError, ConnectionResetError):
            pass
        return read_all(s)


# Longer than the daemon's own request limit (30 s): a call given this long
# is answered by the daemon, whatever the machine's load.
DAEMON_LIMIT = 40.0


def request(path, method, target, body=b"", headers=None, timeout=10.0):
    """One request with Connection: close; returns (status, headers, body)."""
    lines = [f"{method} {target} HTTP/1.1", "Host: localhost", "Connection: close"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body or method == "POST":
        if not any(k.lower() in ("content-length", "transfer-encoding") for k in (headers or {})):
            lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    return parse_response(exchange(path, raw, timeout))


def parse_response(data):
    head, _, body = data.partition(b"\r\n\r\n")
    lines = head.decode().split("\r\n")
    status = int(lines[0].split()[1])
    hdrs = {}
    for line in lines[1:]:
        k, _, v = line.partition(":")
        hdrs[k.strip().lower()] = v.strip()
    return status, hdrs, body


class Sandbox:
    """A simulated router made by tools/simrouter for one test."""

    def __init__(self, directory):
        self.dir = directory

    def up(self):
        subprocess.run([SIMROUTER, "up", str(self.dir)], check=True, capture_output=True, text=True)
        return self

    def down(self):
        r = subprocess.run([SIMROUTER, "down", str(self.dir)], capture_output=True, text=True)
        assert r.returncode == 0, r.stderr

    def exec_args(self, *command, host=None):
        where = ["--host", host] if host else []
        return [SIMROUTER, "exec", str(self.dir), *where, "--", *command]

    def run(self, *command, host=None, check=True, input=None):
        r = subprocess.run(self.exec_args(*command, host=host), capture_output=True, text=True,
                           input=input, timeout=60)
        if check:
            assert r.returncode == 0, f"{command}: {r.stderr}"
        return r

    def knob(self, *args):
        subprocess.run([SIMROUTER, "knob", str(self.dir), *args], check=True, capture_output=True)

    def netns(self, host="router"):
        with open(self.dir / "state" / "sandbox.json") as f:
            return json.load(f)["netns"][host]

    def routes(self, *selector, family="-4"):
        """The router's kernel routes as `ip -j route show` prints them.
        Routes belong to the network namespace alone, so they are read from
        outside it, which is quicker than entering the sandbox."""
        r = subprocess.run(["ip", "-n", self.netns(), "-j", family, "route", "show", *selector],
                           capture_output=True, text=True, check=True)
        return json.loads(r.stdout or "[]")

    def write(self, path, text):
        """Writes a file as seen inside the sandbox."""
        self.run("sh", "-c", 'umask 077 && cat > "$1"', "sh", path, input=text)

    def unit(self, unit):
        """The simulated systemd's record of a unit: "active", "enabled"
        and how many times it was restarted ("restarts")."""
        try:
            with open(self.dir / "state" / "units" / f"{unit}.json") as f:
                record = json.load(f)
        except FileNotFoundError:
            record = {"active": "inactive", "enabled": False}
        record.setdefault("restarts", 0)
        return record


@pytest.fixture
def sandbox(tmp_path):
    box = Sandbox(tmp_path / "sandbox").up()
    try:
        yield box
    finally:
        box.down()


class SandboxDaemon:
    """velmor-awg-gatewayd started unmodified, with its default paths,
    inside a sandbox. Its socket is reached from the host through the
    daemon's own view of the file system."""

    def __init__(self, box, binary, extra=(), env=None):
        self.box = box
        # env execs the daemon in place, so the process is the daemon itself.
        settings = ["env", *(f"{k}={v}" for k, v in env.items())] if env else []
        self.proc = subprocess.Popen(box.exec_args(*settings, binary, *extra), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.root = pathlib.Path(f"/proc/{self.proc.pid}/root")
        self.socket = self.root / "run/velmor-awg-gateway/api.sock"

    def wait_ready(self):
        def ready():
            try:
                connect(self.socket, timeout=1).close()
                return True
            except OSError:
                return self.proc.poll() is not None
        wait_for(ready, timeout=30, what="the daemon's socket")
        assert self.proc.poll() is None, self.proc.communicate()
        return self

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        _, err = self.proc.communicate()
        return self.proc.returncode, err


@pytest.fixture
def gateway(sandbox, gatewayd):
    d = SandboxDaemon(sandbox, gatewayd)
    try:
        yield d.wait_ready()
    finally:
        d.stop()


# What a router's service unit sets for the daemon: the WAN device and the
# ISP's next hop, through which uplink endpoints are reached.
UPLINK_ENV = {"VELMOR_UPLINK_DEVICE": "wan0", "VELMOR_UPLINK_GATEWAY": "203.0.113.1"}


@pytest.fixture
def uplink_gateway(sandbox, gatewayd):
    d = SandboxDaemon(sandbox, gatewayd, env=UPLINK_ENV)
    try:
        yield d.wait_ready()
    finally:
        d.stop()


def api(socket_path, path, body=None, method="POST", timeout=10.0):
    """One JSON call: body is a value to encode, or bytes sent as they are.
    Returns the status and the decoded reply (None when it is not JSON)."""
    raw = body if isinstance(body, bytes) else (b"" if body is None else json.dumps(body).encode())
    headers = {"Content-Type": "application/json"} if method == "POST" else None
    status, _, reply = request(socket_path, method, path, raw, headers, timeout)
    try:
        return status, json.loads(reply)
    except ValueError:
        return status, None
