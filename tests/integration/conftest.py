"""Fixtures that run the real velmor-awg-gatewayd as root in temporary
directories, and a raw HTTP client for its Unix socket."""

import grp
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


class Daemon:
    """One daemon process with its own state directory and socket."""

    def __init__(self, binary, tmp, group, wrap=(), extra=()):
        self.state = tmp / "state"
        self.socket = tmp / "run" / "api.sock"
        self.args = [*wrap, binary, "-state-dir", str(self.state), "-socket", str(self.socket),
                     "-web-group", group, *extra]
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


def request(path, method, target, body=b"", headers=None):
    """One request with Connection: close; returns (status, headers, body)."""
    lines = [f"{method} {target} HTTP/1.1", "Host: localhost", "Connection: close"]
    for k, v in (headers or {}).items():
        lines.append(f"{k}: {v}")
    if body or method == "POST":
        if not any(k.lower() in ("content-length", "transfer-encoding") for k in (headers or {})):
            lines.append(f"Content-Length: {len(body)}")
    raw = ("\r\n".join(lines) + "\r\n\r\n").encode() + body
    return parse_response(exchange(path, raw))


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

    def write(self, path, text):
        """Writes a file as seen inside the sandbox."""
        self.run("sh", "-c", 'umask 077 && cat > "$1"', "sh", path, input=text)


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

    def __init__(self, box, binary, extra=()):
        self.box = box
        self.proc = subprocess.Popen(box.exec_args(binary, *extra), stdout=subprocess.PIPE,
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
