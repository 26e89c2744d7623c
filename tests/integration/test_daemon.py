"""What a user of velmor-awg-gatewayd sees: the start-up checks, the control
socket, shutting down, and the -reload client."""

import json
import os
import pathlib
import signal
import socket
import socketserver
import stat
import subprocess
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import exchange, fatal_text, read_all, connect, parse_response, request, wait_for


def run_once(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=60, **kw)


def test_socket_owner_mode_and_created_directory(daemon, web_group):
    st = os.lstat(daemon.socket)
    assert stat.S_ISSOCK(st.st_mode)
    assert (st.st_uid, st.st_gid) == (0, web_group.gr_gid)
    assert stat.S_IMODE(st.st_mode) == 0o660
    assert stat.S_IMODE(os.stat(daemon.socket.parent).st_mode) == 0o750
    assert stat.S_IMODE(os.stat(daemon.state).st_mode) == 0o700


def test_existing_socket_directory_keeps_its_mode(daemon_factory):
    d = daemon_factory()
    d.socket.parent.mkdir(mode=0o711)
    os.chmod(d.socket.parent, 0o711)
    d.start()
    assert stat.S_IMODE(os.stat(d.socket.parent).st_mode) == 0o711


def test_stale_socket_is_replaced(daemon_factory, web_group):
    d = daemon_factory()
    d.socket.parent.mkdir()
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(d.socket))
    stale.close()
    assert os.lstat(d.socket).st_gid == 0
    d.start()  # waits until the socket answers; the stale one refuses connections
    assert os.lstat(d.socket).st_gid == web_group.gr_gid
    status, _, body = request(d.socket, "POST", "/v1/nothing-here")
    assert (status, json.loads(body)) == (404, {"error": {"code": "NOT_FOUND"}})


@pytest.mark.parametrize("kind", ["file", "directory"])
def test_non_socket_at_the_path_is_left_alone(daemon_factory, kind):
    d = daemon_factory()
    d.socket.parent.mkdir()
    if kind == "file":
        d.socket.write_text("keep me")
    else:
        d.socket.mkdir()
        (d.socket / "inside").write_text("keep me")
    r = run_once(d.args)
    assert r.returncode == 1
    assert fatal_text(r.stderr) == "refusing to replace non-socket"
    kept = d.socket if kind == "file" else d.socket / "inside"
    assert kept.read_text() == "keep me"


def test_non_root_and_positional_arguments_are_refused(daemon_factory):
    d = daemon_factory()
    nobody = dict(user=65534, group=65534, extra_groups=[])
    # Refused before anything is done, so no isolation is needed (nor could
    # nobody set it up).
    for args, kw in [(d.command, nobody), (d.command + ["-reload"], nobody), (d.args + ["extra"], {})]:
        r = run_once(args, **kw)
        assert r.returncode == 1, r.stderr
        assert fatal_text(r.stderr) == "gateway daemon requires root and no positional arguments"
    assert not d.state.exists()
    assert not d.socket.parent.exists()


def test_group_checks_run_after_start_up(daemon_factory):
    d = daemon_factory(extra=["-web-group", "root"])
    r = run_once(d.args)
    assert (r.returncode, fatal_text(r.stderr)) == (1, "web group must be unprivileged")
    assert d.state.is_dir()  # the start-up reconciliation ran first
    assert not d.socket.exists()
    d = daemon_factory(extra=["-web-group", "velmor-no-such-group"])
    r = run_once(d.args)
    assert (r.returncode, fatal_text(r.stderr)) == (1, "group: unknown group velmor-no-such-group")


def test_failed_start_up_creates_no_socket(daemon_factory, tmp_path):
    (tmp_path / "blocker").write_text("")
    d = daemon_factory(extra=["-state-dir", str(tmp_path / "blocker" / "state")])
    r = run_once(d.args)
    assert r.returncode == 1
    assert fatal_text(r.stderr).startswith("mkdir ")
    assert not d.socket.parent.exists()


def test_flags_usage_and_bad_flags(gatewayd):
    r = run_once([gatewayd, "-h"])
    assert r.returncode == 0
    for flag, help_text in [("-reload", "Synchronously reapply gateway configuration"),
                            ("-socket string", "Unix API socket (default \"/run/velmor-awg-gateway/api.sock\")"),
                            ("-state-dir string", "Persistent state (default \"/var/lib/velmor-awg-gateway\")"),
                            ("-web-group string", "Unprivileged Web group (default \"velmor-awg-web\")")]:
        assert flag in r.stderr and help_text in r.stderr
    assert run_once([gatewayd, "-help"]).returncode == 0
    bad = run_once([gatewayd, "-bogus"])
    assert bad.returncode == 2
    assert bad.stderr.startswith("flag provided but not defined: -bogus\nUsage of velmor-awg-gatewayd:")
    assert run_once([gatewayd, "-socket"]).returncode == 2


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_signal_exits_zero_and_removes_socket(daemon, sig):
    code, err = daemon.stop(sig)
    assert code == 0, err
    assert err == ""
    assert not os.path.lexists(daemon.socket)


def test_a_stop_signal_as_soon_as_the_socket_appears_is_a_clean_stop(daemon_factory):
    # The socket accepts connections from the moment it is bound; a stop
    # signal sent then must already be the daemon's, not the default action.
    for sig in [signal.SIGINT, signal.SIGTERM] * 4:
        d = daemon_factory()
        d.proc = subprocess.Popen(d.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        deadline = time.monotonic() + 60
        while not os.path.lexists(d.socket):
            assert d.proc.poll() is None and time.monotonic() < deadline, d.proc.communicate()
        code, err = d.stop(sig)
        assert (code, err) == (0, "")
        assert not os.path.lexists(d.socket)


def test_the_service_manager_hears_ready_once_the_socket_accepts(daemon_factory, tmp_path):
    # What systemd does for a Type=notify unit: a datagram socket of its own,
    # named in NOTIFY_SOCKET, on which it waits for "READY=1". (Abstract
    # names, which do not cross the daemon's network namespace here, are the
    # unit tests'.)
    manager = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    manager.bind(str(tmp_path / "notify"))
    manager.settimeout(60)
    d = daemon_factory()
    d.proc = subprocess.Popen(d.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=dict(os.environ, NOTIFY_SOCKET=str(tmp_path / "notify")))
    try:
        said = manager.recv(256)
    finally:
        manager.close()
    assert said == b"READY=1"
    connect(d.socket, timeout=1).close()  # accepting when it says so
    code, err = d.stop(signal.SIGTERM)
    assert (code, err) == (0, "")


def test_ignored_signals_do_not_make_the_daemon_unstoppable(daemon_factory):
    d = daemon_factory()
    ignore = lambda: [signal.signal(s, signal.SIG_IGN) for s in (signal.SIGINT, signal.SIGTERM)]
    d.proc = subprocess.Popen(d.args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              preexec_fn=ignore)
    wait_for(d.answers, what="the socket")
    code, err = d.stop(signal.SIGINT)
    assert code == 0, err
    assert not os.path.lexists(d.socket)


def test_slow_header_is_cut_off_while_another_client_is_served(daemon):
    slow = connect(daemon.socket, timeout=20)
    slow.sendall(b"POST /v1/status HTTP/1.1\r\nHost: localhost\r\n")
    started = time.monotonic()
    status, _, _ = request(daemon.socket, "POST", "/v1/nothing-here")
    assert status == 404
    assert time.monotonic() - started < 2.5
    assert read_all(slow) == b""  # closed without an answer
    assert time.monotonic() - started >= 2.5
    slow.close()


def test_request_limits(daemon):
    big_header = (b"POST /v1/password-recovery/consume HTTP/1.1\r\nHost: localhost\r\nX-Pad: "
                  + b"a" * 17000 + b"\r\nContent-Length: 0\r\n\r\n")
    reply = exchange(daemon.socket, big_header)
    assert reply.startswith(b"HTTP/1.1 431 ")

    chunked = request(daemon.socket, "POST", "/v1/password-recovery/consume",
                      body=b"2\r\n{}\r\n0\r\n\r\n", headers={"Transfer-Encoding": "chunked"})
    too_long = request(daemon.socket, "POST", "/v1/password-recovery/consume",
                       body=b"{" + b" " * (1 << 20) + b"}")
    unknown_key = request(daemon.socket, "POST", "/v1/password-recovery/consume", body=b'{"bogus":1}')
    two_values = request(daemon.socket, "POST", "/v1/password-recovery/consume", body=b"{}{}")
    for status, headers, body in (chunked, too_long, unknown_key, two_values):
        assert status == 400
        assert headers["content-type"] == "application/json"
        assert body == b'{"error":{"code":"BAD_REQUEST"}}\n'


@pytest.mark.parametrize("target,method,status,code", [
    ("/v1/status?x=1", "GET", 400, "BAD_REQUEST"),
    ("/v1/%73tatus", "GET", 400, "BAD_REQUEST"),
    ("/v1/status/", "GET", 405, "METHOD_NOT_ALLOWED"),
    ("/v1/reload", "DELETE", 405, "METHOD_NOT_ALLOWED"),
    ("/v1/status", "POST", 404, "NOT_FOUND"),
])
def test_dispatch_refusals(daemon, target, method, status, code):
    got, headers, body = request(daemon.socket, method, target)
    assert (got, json.loads(body)) == (status, {"error": {"code": code}})
    assert headers["cache-control"] == "no-store"


def test_keep_alive_serves_several_requests(daemon):
    with connect(daemon.socket) as s:
        s.sendall(b"POST /v1/a HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"
                  b"POST /v1/b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        data = read_all(s)
    assert data.count(b"HTTP/1.1 404 ") == 2


# The acknowledgement writes a fixed path under /etc; the daemon runs in a
# mount namespace where /etc is an overlay, so the host's /etc stays as it is.
@pytest.fixture
def private_etc(tmp_path):
    upper, work = tmp_path / "etc-upper", tmp_path / "etc-work"
    upper.mkdir()
    work.mkdir()
    script = ('mount --make-rprivate / && '
              f'mount -t overlay overlay -o lowerdir=/etc,upperdir={upper},workdir={work} /etc && exec "$@"')
    return upper, ["unshare", "--mount", "sh", "-c", script, "sh"]


def test_password_recovery_acknowledgement(daemon_factory, private_etc):
    upper, wrap = private_etc
    conf = upper / "velmor" / "awg-gateway-web.conf"
    conf.parent.mkdir()
    conf.write_text("reset_password = true\nlisten = extra line\n")
    d = daemon_factory(wrap=wrap).start()

    status, _, body = request(d.socket, "POST", "/v1/password-recovery/consume", body=b"x")
    assert (status, body) == (400, b'{"error":{"code":"BAD_REQUEST"}}\n')
    assert conf.read_text() == "reset_password = true\nlisten = extra line\n"

    inode = conf.stat().st_ino
    status, _, body = request(d.socket, "POST", "/v1/password-recovery/consume")
    assert (status, body) == (200, b'{"ok":true}\n')
    assert conf.read_bytes() == b"reset_password = false\n"
    assert stat.S_IMODE(conf.stat().st_mode) == 0o644
    assert conf.stat().st_ino != inode  # replaced by a rename, not rewritten in place
    assert not (conf.parent / "awg-gateway-web.conf.tmp").exists()
    assert d.stop()[0] == 0


class ReloadHandler(BaseHTTPRequestHandler):
    reply = (200, b'{"ok":true}')
    seen = []

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        ReloadHandler.seen.append((self.command, self.path, self.headers.get("Host"),
                                   self.headers.get("Content-Type"), self.rfile.read(length)))
        status, body = ReloadHandler.reply
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True

    def get_request(self):
        conn, _ = super().get_request()
        return conn, ("local", 0)


@pytest.fixture
def reload_server(tmp_path):
    path = tmp_path / "reload.sock"
    server = UnixHTTPServer(str(path), ReloadHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    ReloadHandler.seen = []
    yield path
    server.shutdown()
    server.server_close()


@pytest.mark.parametrize("reply,code,message", [
    ((200, b'{"ok":true}'), 0, None),
    ((200, b'{"ok":true,"extra":1}'), 0, None),
    ((500, b'{"error":{"code":"AWG_GATEWAY_STATE_INVALID"}}'), 1,
     "gateway reload failed: HTTP 500 (see gateway journal)"),
    ((200, b'{"ok":false}'), 1, "gateway reload returned invalid acknowledgement"),
    ((200, b'{}'), 1, "gateway reload returned invalid acknowledgement"),
    ((200, b'not json'), 1, "gateway reload returned invalid acknowledgement"),
])
def test_reload_client(gatewayd, reload_server, reply, code, message):
    ReloadHandler.reply = reply
    r = run_once([gatewayd, "-reload", "-socket", str(reload_server)])
    assert r.returncode == code, r.stderr
    if message is None:
        assert r.stderr == ""
    else:
        assert fatal_text(r.stderr) == message
    assert ReloadHandler.seen == [("POST", "/v1/reload", "localhost", "application/json", b"")]


def test_reload_client_without_a_daemon(gatewayd, tmp_path):
    missing = tmp_path / "missing.sock"
    r = run_once([gatewayd, "-reload", "-socket", str(missing)])
    assert r.returncode == 1
    assert fatal_text(r.stderr) == f"gateway reload failed: dial unix {missing}: connect: No such file or directory"


# --- what a hostile client tries --------------------------------------------

@pytest.mark.parametrize("head", [
    b"POST /v1/nothing HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: gzip\r\n",
    b"POST /v1/nothing HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: identity\r\n",
    b"POST /v1/nothing HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: \r\n",
    b"POST /v1/nothing HTTP/1.1\r\n",
    b"POST /v1/nothing HTTP/1.1\r\nHost: localhost\r\nHost: other\r\n",
    b"POST /v1/nothing HTTP/1.1\r\nHost: user@localhost\r\n",
])
def test_framing_and_host_that_http_refuses(daemon, head):
    # What follows the header must never be taken for a second request.
    smuggled = b"POST /v1/also-nothing HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n"
    reply = exchange(daemon.socket, head + b"\r\n" + smuggled)
    assert reply.startswith(b"HTTP/1.1 400 "), reply[:80]
    assert reply.count(b"HTTP/1.1 ") == 1


def test_half_closed_client_gets_its_reply(daemon_factory, private_etc):
    upper, wrap = private_etc
    conf = upper / "velmor" / "awg-gateway-web.conf"
    conf.parent.mkdir()
    conf.write_text("reset_password = true\n")
    d = daemon_factory(wrap=wrap).start()
    with connect(d.socket) as s:
        s.sendall(b"POST /v1/password-recovery/consume HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\n\r\n")
        s.shutdown(socket.SHUT_WR)
        status, _, body = parse_response(read_all(s))
    assert (status, body) == (200, b'{"ok":true}\n')
    assert conf.read_bytes() == b"reset_password = false\n"
