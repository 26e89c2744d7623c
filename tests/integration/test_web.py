"""velmor-awg-gateway-web as a user and a hostile browser see it: -init,
the service over real TLS, sign-in, the proxy to a stand-in daemon, and the
password recovery."""

import concurrent.futures
import datetime
import http.client
import json
import os
import pathlib
import re
import shutil
import signal
import socket
import socketserver
import ssl
import stat
import subprocess
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler

import pytest

from conftest import REPO, wait_for

NOBODY = 65534
FATAL = re.compile(r"^velmor-awg-gateway-web 0\.1\.0~dev31\+[0-9a-f]{40}: (.*)\n$")
SECURITY_HEADERS = {
    "cache-control": "no-store, no-cache, must-revalidate, max-age=0",
    "pragma": "no-cache",
    "x-content-type-options": "nosniff",
    "referrer-policy": "no-referrer",
    "content-security-policy": "default-src 'self'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                               "img-src 'self' blob:; frame-ancestors 'none'; base-uri 'none'; form-action 'self'",
}


@pytest.fixture(scope="session")
def web_binary():
    path = os.environ.get("VELMOR_GATEWAY_WEB") or str(
        REPO / "build/release/cmd/velmor-awg-gateway-web/velmor-awg-gateway-web")
    assert os.access(path, os.X_OK), path
    return path


def fatal(stderr):
    m = FATAL.match(stderr)
    assert m, repr(stderr)
    return m.group(1)


@pytest.fixture
def world():
    """A directory the unprivileged web user can traverse."""
    d = pathlib.Path(tempfile.mkdtemp(prefix="velmor-web-", dir="/tmp"))
    os.chmod(d, 0o755)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def init(binary, state, *extra, **kw):
    return subprocess.run([binary, "-init", "-state-dir", str(state), *extra], capture_output=True, text=True,
                          timeout=60, **kw)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def certificate_text(path):
    return subprocess.run(["openssl", "x509", "-in", str(path), "-noout", "-text"], capture_output=True,
                          text=True, check=True).stdout


def test_init_creates_the_state_for_the_web_user(web_binary, world):
    state = world / "state"
    r = init(web_binary, state, "-uid", str(NOBODY), "-gid", str(NOBODY), "-hosts", " router , 192.168.1.1,, ::1 ")
    assert r.returncode == 0, r.stderr
    assert r.stdout == "plinth\n"
    for path, mode in [(state, 0o700), (state / "credential.json", 0o600), (state / "server.crt", 0o600),
                       (state / "server.key", 0o600)]:
        st = os.lstat(path)
        assert (st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)) == (NOBODY, NOBODY, mode), path
    credential = json.loads((state / "credential.json").read_text())
    assert list(credential) == ["schema", "salt", "hash", "epoch", "must_change"]
    assert (credential["schema"], credential["epoch"], credential["must_change"]) == (1, 1, True)

    text = certificate_text(state / "server.crt")
    assert "Subject: CN = Velmor AWG Gateway" in text and "Issuer: CN = Velmor AWG Gateway" in text
    assert "DNS:router, IP Address:192.168.1.1, IP Address:0:0:0:0:0:0:0:1" in text
    assert re.search(r"X509v3 Key Usage: critical\s+Digital Signature\n", text)
    assert re.search(r"X509v3 Extended Key Usage: \s*\n\s+TLS Web Server Authentication\n", text)
    assert "Basic Constraints" not in text and "ecdsa-with-SHA256" in text and "P-256" in text
    dates = subprocess.run(["openssl", "x509", "-in", str(state / "server.crt"), "-noout", "-dates", "-serial"],
                           capture_output=True, text=True, check=True).stdout
    fields = dict(line.split("=", 1) for line in dates.splitlines())
    parse = lambda s: datetime.datetime.strptime(s.replace("  ", " "), "%b %d %H:%M:%S %Y GMT")
    not_before, not_after = parse(fields["notBefore"]), parse(fields["notAfter"])
    now = datetime.datetime.utcnow()
    assert datetime.timedelta(minutes=55) < now - not_before < datetime.timedelta(minutes=65)
    assert not_after.year == not_before.year + 3 or (not_before.month, not_before.day) == (12, 31)
    assert len(fields["serial"]) <= 32
    key = (state / "server.key").read_text()
    assert key.startswith("-----BEGIN PRIVATE KEY-----\n")


def test_init_default_hosts(web_binary, world):
    r = init(web_binary, world / "state", "-uid", str(NOBODY), "-gid", str(NOBODY))
    assert r.returncode == 0, r.stderr
    assert "DNS:localhost, IP Address:127.0.0.1\n" in certificate_text(world / "state" / "server.crt")


def test_init_refusals(web_binary, world):
    identity = ["-uid", str(NOBODY), "-gid", str(NOBODY)]
    r = init(web_binary, world / "state")
    assert (r.returncode, fatal(r.stderr)) == (1, "initialization requires root and unprivileged identity")
    r = init(web_binary, world / "state", "-uid", "0", "-gid", str(NOBODY))
    assert fatal(r.stderr) == "initialization requires root and unprivileged identity"
    r = init(web_binary, world / "state", *identity, user=NOBODY, group=NOBODY, extra_groups=[])
    assert fatal(r.stderr) == "initialization requires root and unprivileged identity"
    assert not (world / "state").exists()

    (world / "empty").mkdir()
    (world / "file").write_text("keep")
    os.symlink(world / "nowhere", world / "dangling")
    for name in ("empty", "file", "dangling"):
        r = init(web_binary, world / name, *identity)
        assert (r.returncode, fatal(r.stderr)) == (1, "state directory already exists"), name
    assert list((world / "empty").iterdir()) == []
    assert (world / "file").read_text() == "keep"
    assert os.readlink(world / "dangling") == str(world / "nowhere")

    r = subprocess.run([web_binary, "extra"], capture_output=True, text=True)
    assert (r.returncode, fatal(r.stderr)) == (1, "unexpected arguments")


def test_service_refuses_root(web_binary, world):
    r = subprocess.run([web_binary, "-state-dir", str(world / "state")], capture_output=True, text=True)
    assert (r.returncode, fatal(r.stderr)) == (1, "web service must not run as root")


def test_service_without_init_creates_the_credential_then_stops(web_binary, world):
    state = world / "state"
    state.mkdir(mode=0o700)
    os.chown(state, NOBODY, NOBODY)
    r = subprocess.run([web_binary, "-state-dir", str(state), "-listen", f"127.0.0.1:{free_port()}"],
                       capture_output=True, text=True, user=NOBODY, group=NOBODY, extra_groups=[], timeout=30)
    assert r.returncode == 1
    assert "server.crt" in fatal(r.stderr)
    credential = json.loads((state / "credential.json").read_text())
    assert (credential["epoch"], credential["must_change"]) == (1, True)


def test_listener_is_ipv4_only(web_binary, world):
    assert init(web_binary, world / "state", "-uid", str(NOBODY), "-gid", str(NOBODY)).returncode == 0
    r = subprocess.run([web_binary, "-state-dir", str(world / "state"), "-listen", f"[::1]:{free_port()}"],
                       capture_output=True, text=True, user=NOBODY, group=NOBODY, extra_groups=[], timeout=30)
    assert r.returncode == 1
    assert fatal(r.stderr).startswith("listen tcp4 [::1]:")


class StandInDaemon:
    """A small daemon on a Unix socket that records what reaches it."""

    # The daemon's body limit: a longer declared body is refused at once and
    # the connection closed with the body unread, as the daemon does.
    LIMIT = 1 << 20

    def __init__(self, path, settings):
        self.path, self.settings = path, settings
        self.requests = []
        self.consume_status = 200
        self.vanish_on = set()  # paths read whole and then left without a reply
        self.replies = {}  # path -> (status, body bytes) answered instead of the echo
        outer = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def handle_one(self):
                length = int(self.headers.get("Content-Length") or 0)
                if length > outer.LIMIT:
                    outer.requests.append((self.command, self.path, dict(self.headers), None))
                    self.close_connection = True
                    reply = b'{"error":{"code":"BAD_REQUEST"}}\n'
                    self.send_response(400)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(reply)))
                    self.send_header("Connection", "close")
                    self.end_headers()
                    self.wfile.write(reply)
                    return
                body = self.rfile.read(length) if length else b""
                outer.requests.append((self.command, self.path, dict(self.headers), body))
                if self.path in outer.vanish_on:
                    self.close_connection = True
                    return
                if self.path == "/v1/password-recovery/consume":
                    status = outer.consume_status
                    if status == 200:
                        pathlib.Path(outer.settings).write_text("reset_password = false\n")
                    reply = b'{"ok":true}\n'
                elif self.path in outer.replies:
                    status, reply = outer.replies[self.path]
                else:
                    status, reply = 200, json.dumps({"seen": self.path, "body": body.decode()}).encode() + b"\n"
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Set-Cookie", "daemon=must-not-pass")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            do_GET = do_POST = handle_one

            def log_message(self, *args):
                pass

        class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
            daemon_threads = True

            def get_request(self):
                conn, _ = super().get_request()
                return conn, ("local", 0)

        self.server = Server(str(path), Handler)
        os.chmod(path, 0o666)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()
        if os.path.exists(self.path):
            os.unlink(self.path)


class Web:
    def __init__(self, binary, world, wrap=()):
        self.world = world
        self.state = world / "state"
        self.settings = world / "web.conf"
        self.socket = world / "api.sock"
        self.port = free_port()
        r = init(binary, self.state, "-uid", str(NOBODY), "-gid", str(NOBODY))
        assert r.returncode == 0, r.stderr
        self.daemon = StandInDaemon(self.socket, self.settings)
        self.proc = subprocess.Popen(
            [*wrap, binary, "-state-dir", str(self.state), "-settings", str(self.settings), "-socket", str(self.socket),
             "-listen", f"127.0.0.1:{self.port}"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, user=NOBODY, group=NOBODY, extra_groups=[])
        wait_for(self.listening, what="the web console")
        self.origin = f"https://127.0.0.1:{self.port}"

    def listening(self):
        assert self.proc.poll() is None, self.proc.communicate()
        try:
            socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
            return True
        except OSError:
            return False

    def context(self, **versions):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        for k, v in versions.items():
            setattr(ctx, k, v)
        return ctx

    def call(self, method, path, body=None, headers=None, origin=True, cookie=None):
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.context(), timeout=30)
        h = dict(headers or {})
        if origin:
            h.setdefault("Origin", self.origin)
        if cookie:
            h["Cookie"] = f"velmor_awg_session={cookie}"
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        conn.request(method, path, body=body, headers=h)
        resp = conn.getresponse()
        data = resp.read()
        conn.close()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data, resp.headers.get_all("Set-Cookie")

    def login(self, password="plinth"):
        status, headers, body, cookies = self.call("POST", "/login", {"username": "velmor", "password": password})
        assert status == 200, body
        return re.match(r"velmor_awg_session=([0-9a-f]{64});", cookies[0]).group(1)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(15)
        self.daemon.stop()
        return self.proc.returncode


@pytest.fixture
def web(web_binary, world):
    w = Web(web_binary, world)
    try:
        yield w
    finally:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()
        w.daemon.stop()


def code(body):
    return json.loads(body)["error"]["code"]


def test_tls_versions(web):
    with pytest.raises(ssl.SSLError):
        ctx = web.context(minimum_version=ssl.TLSVersion.TLSv1_1, maximum_version=ssl.TLSVersion.TLSv1_1)
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with socket.create_connection(("127.0.0.1", web.port)) as raw, ctx.wrap_socket(raw):
            pass
    ctx = web.context(minimum_version=ssl.TLSVersion.TLSv1_2, maximum_version=ssl.TLSVersion.TLSv1_2)
    with socket.create_connection(("127.0.0.1", web.port)) as raw, ctx.wrap_socket(raw) as tls:
        assert tls.version() == "TLSv1.2"


def test_kept_alive_connection_serves_one_request_after_another(web):
    conn = http.client.HTTPSConnection("127.0.0.1", web.port, context=web.context(), timeout=30)
    conn.request("POST", "/login", body=json.dumps({"username": "velmor", "password": "plinth"}),
                 headers={"Origin": web.origin})
    first = conn.getresponse()
    token = re.match(r"velmor_awg_session=([0-9a-f]{64});", first.getheader("Set-Cookie")).group(1)
    first.read()
    sock = conn.sock
    for path in ("/", "/api/session", "/api/status", "/locales/ru.json"):
        conn.request("GET", path, headers={"Cookie": f"velmor_awg_session={token}"})
        reply = conn.getresponse()
        reply.read()
        assert reply.status == 200, path
    assert conn.sock is sock  # one TLS connection throughout
    conn.close()


def test_security_headers_everywhere(web):
    token = web.login()
    replies = [web.call("GET", "/"), web.call("GET", "/nothing"), web.call("GET", "/api/session", cookie=token),
               web.call("GET", "/api/status", cookie=token), web.call("POST", "/login", {}, origin=False)]
    for status, headers, body, _ in replies:
        for name, value in SECURITY_HEADERS.items():
            assert headers.get(name) == value, (status, name)
    status, headers, body, cookies = replies[3]
    assert status == 200 and json.loads(body)["seen"] == "/v1/status"
    assert cookies is None  # nothing but Content-Type, status and body comes back from the daemon


def test_static_files(web):
    status, headers, body, _ = web.call("GET", "/")
    assert status == 200 and headers["content-type"] == "text/html; charset=utf-8" and b"<html" in body
    status, headers, body, _ = web.call("GET", "/locales/en.json")
    assert status == 200 and headers["content-type"] == "application/json; charset=utf-8"
    for path in ("/locales", "/locales/", "/api", "/x/../index.html", "/locales//en.json"):
        status, _, body, _ = web.call("GET", path)
        assert (status, code(body)) == (404, "NOT_FOUND"), path
    status, _, body, _ = web.call("POST", "/index.html")
    assert (status, code(body)) == (405, "METHOD_NOT_ALLOWED")
    status, headers, body, _ = web.call("HEAD", "/")
    assert status == 200 and body == b""
    # The page's icon: an ending with no type of its own is sent without one.
    status, headers, body, _ = web.call("GET", "/favicon.png")
    icon = (REPO / "internal/awggatewayweb/frontend/favicon.png").read_bytes()
    assert status == 200 and body == icon and body.startswith(b"\x89PNG") and "content-type" not in headers


def test_login_session_logout_and_cookie_attributes(web):
    status, _, body, _ = web.call("GET", "/api/session")
    assert (status, code(body)) == (401, "AUTHENTICATION_REQUIRED")
    status, _, body, cookies = web.call("POST", "/login", {"username": "velmor", "password": "plinth"})
    assert status == 200 and json.loads(body) == {"must_change_password": True, "user": "velmor"}
    assert re.fullmatch(r"velmor_awg_session=[0-9a-f]{64}; Path=/; Max-Age=28800; HttpOnly; Secure; SameSite=Strict",
                        cookies[0])
    token = cookies[0].split(";")[0].split("=")[1]
    status, _, body, _ = web.call("GET", "/api/session", cookie=token)
    assert status == 200 and json.loads(body)["user"] == "velmor"
    assert web.call("POST", "/api/session", cookie=token)[0] == 405
    for bad in ({"username": "admin", "password": "plinth"}, {"username": "velmor", "password": "wrong"}):
        status, _, body, _ = web.call("POST", "/login", bad)
        assert (status, code(body)) == (401, "INVALID_CREDENTIALS")
    big = json.dumps({"username": "velmor", "password": "plinth", "pad": "x" * 5000})
    assert code(web.call("POST", "/login", big)[2]) == "INVALID_CREDENTIALS"
    assert web.call("GET", "/login")[0] == 403
    status, _, body, cookies = web.call("POST", "/logout", cookie=token)
    assert status == 200 and json.loads(body) == {"ok": True}
    assert cookies == ["velmor_awg_session=; Path=/; Max-Age=0; HttpOnly; Secure; SameSite=Strict"]
    assert web.call("GET", "/api/session", cookie=token)[0] == 401


def test_password_change_ends_every_session(web):
    token = web.login()
    other = web.login()
    change = {"current_password": "plinth", "new_password": "a-better-one"}
    assert web.call("POST", "/api/password", change)[0] == 403  # no session
    assert web.call("POST", "/api/password", change, cookie=token, origin=False)[0] == 403
    status, _, body, _ = web.call("POST", "/api/password", {"current_password": "x", "new_password": "1"},
                                  cookie=token)
    assert (status, code(body)) == (400, "CURRENT_PASSWORD_INCORRECT")
    status, _, body, _ = web.call("POST", "/api/password", {"current_password": "plinth", "new_password": "short"},
                                  cookie=token)
    assert (status, code(body)) == (400, "PASSWORD_POLICY")
    assert code(web.call("POST", "/api/password", "{", cookie=token)[2]) == "BAD_REQUEST"
    status, _, body, cookies = web.call("POST", "/api/password", change, cookie=token)
    assert status == 200 and cookies[0].startswith("velmor_awg_session=; ")
    for t in (token, other):
        assert web.call("GET", "/api/session", cookie=t)[0] == 401
    fresh = web.login("a-better-one")
    assert json.loads(web.call("GET", "/api/session", cookie=fresh)[2])["must_change_password"] is False


def test_thirteenth_login_in_ten_seconds_is_busy(web):
    started = time.monotonic()
    web.call("POST", "/login", {"username": "velmor", "password": "wrong"})
    if time.monotonic() - started > 0.6:
        # Sanitizer builds derive keys several times slower; the window
        # rule itself is also shown by the store's tests with a fake clock.
        pytest.skip("thirteen key derivations take longer than the 10-second window in this build")
    for _ in range(10):
        web.call("POST", "/login", {"username": "velmor", "password": "wrong"})
    web.login()
    status, _, body, _ = web.call("POST", "/login", {"username": "velmor", "password": "plinth"})
    assert time.monotonic() - started < 10, "the machine is too slow for this check"
    assert (status, code(body)) == (401, "BUSY")


@pytest.mark.parametrize("origin", ["http://127.0.0.1:{port}", "https://127.0.0.1:1", "https://evil.example:{port}",
                                    "null", None])
def test_cross_origin_posts_are_refused(web, origin):
    token = web.login()
    headers = {"Origin": origin.format(port=web.port)} if origin else {}
    status, _, body, _ = web.call("POST", "/api/uplinks/preview", {"name": "x"}, headers=headers, origin=False,
                                  cookie=token)
    assert (status, code(body)) == (403, "FORBIDDEN")
    assert web.call("GET", "/api/status", headers=headers, origin=False, cookie=token)[0] == 200
    assert [r[1] for r in web.daemon.requests] == ["/v1/status"]


def test_proxy_rules(web):
    status, _, body, _ = web.call("GET", "/api/not-listed")
    assert (status, code(body)) == (401, "AUTHENTICATION_REQUIRED")
    token = web.login()
    status, _, body, _ = web.call("GET", "/api/not-listed", cookie=token)
    assert (status, code(body)) == (404, "NOT_FOUND")
    for path in ("/api/reload", "/api/password-recovery/consume"):
        assert web.call("POST", path, cookie=token)[0] == 404
    assert web.call("PUT", "/api/status", cookie=token)[0] == 405
    for path in ("/api/%73tatus", "/api/status%2F", "/api%2Fstatus", "/api/status?"):
        status, _, body, _ = web.call("GET", path, cookie=token)
        assert (status, code(body)) == (400, "BAD_REQUEST"), path
    assert web.daemon.requests == []
    status, _, body, _ = web.call("GET", "/api/status?x=1&y=2", cookie=token)
    assert status == 200
    status, _, body, _ = web.call("POST", "/api/servers/create", '{"name":"office"}',
                                  headers={"X-Extra": "secret", "Content-Type": "text/plain"}, cookie=token)
    assert json.loads(body) == {"seen": "/v1/servers/create", "body": '{"name":"office"}'}
    (m1, p1, h1, _), (m2, p2, h2, b2) = web.daemon.requests
    assert (m1, p1, m2, p2, b2) == ("GET", "/v1/status", "POST", "/v1/servers/create", b'{"name":"office"}')
    forwarded = {k.lower() for k in h2}
    assert forwarded <= {"host", "content-type", "content-length"}
    assert h2["Content-Type"] == "application/json"


def test_uplink_details_reach_the_browser_without_the_clear_configuration(web):
    token = web.login()
    details = (b'{"name":"wa3","transport":"amneziawgv3","method":"text",'
               b'"masked_config":"[Interface]\\nPrivateKey = ********\\n","addresses":["10.9.0.2/32"],'
               b'"endpoint":"198.51.100.20:51820","active":false,"autostart":false,'
               b'"config":"[Interface]\\nPrivateKey = AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\\n"}\n')
    web.daemon.replies["/v1/uplinks/details"] = (200, details)
    status, headers, body, _ = web.call("POST", "/api/uplinks/details", {"name": "wa3", "transport": "amneziawgv3"},
                                        cookie=token)
    assert status == 200 and headers["content-type"] == "application/json"
    assert b"AQEBAQEB" not in body
    assert body.endswith(b"}\n")
    # Every other key as the daemon wrote it, in its order.
    kept = json.loads(body)
    assert list(kept) == ["name", "transport", "method", "masked_config", "addresses", "endpoint", "active",
                          "autostart"]
    assert kept["masked_config"] == "[Interface]\nPrivateKey = ********\n"

    # A refusal passes as the daemon said it; an answer that cannot be read
    # is no answer, not one passed on unread.
    refusal = b'{"error":{"code":"VPN_TUNNEL_NOT_FOUND"}}\n'
    web.daemon.replies["/v1/uplinks/details"] = (400, refusal)
    status, _, body, _ = web.call("POST", "/api/uplinks/details", {"name": "x", "transport": "amneziawg"},
                                  cookie=token)
    assert (status, body) == (400, refusal)
    web.daemon.replies["/v1/uplinks/details"] = (200, b'"config":"PrivateKey = secret"')
    status, _, body, _ = web.call("POST", "/api/uplinks/details", {"name": "x", "transport": "amneziawg"},
                                  cookie=token)
    assert (status, code(body)) == (502, "GATEWAY_DAEMON_UNAVAILABLE")
    # Other calls' bodies are passed on untouched, a "config" key included.
    web.daemon.replies["/v1/uplinks/preview"] = (200, b'{"config":"kept"}\n')
    assert web.call("POST", "/api/uplinks/preview", {}, cookie=token)[2] == b'{"config":"kept"}\n'


def test_daemon_down_gives_502_while_the_console_works(web):
    token = web.login()
    web.daemon.stop()
    status, _, body, _ = web.call("GET", "/api/status", cookie=token)
    assert (status, code(body)) == (502, "GATEWAY_DAEMON_UNAVAILABLE")
    assert web.call("GET", "/")[0] == 200
    assert web.call("GET", "/api/session", cookie=token)[0] == 200
    web.login()


def test_recovery_resets_the_credential_once(web):
    token = web.login()
    change = {"current_password": "plinth", "new_password": "chosen-password"}
    assert web.call("POST", "/api/password", change, cookie=token)[0] == 200
    token = web.login("chosen-password")
    web.settings.write_text("# reset by the operator\nreset_password = true\n")
    web.daemon.consume_status = 500
    status, _, body, _ = web.call("GET", "/")
    assert (status, code(body)) == (503, "PASSWORD_RECOVERY_FAILED")
    assert web.call("GET", "/api/session", cookie=token)[0] == 503
    web.daemon.consume_status = 200
    assert web.call("GET", "/")[0] == 200
    consumed = [r for r in web.daemon.requests if r[1] == "/v1/password-recovery/consume"]
    assert len(consumed) == 3 and consumed[-1][3] == b""
    assert web.settings.read_text() == "reset_password = false\n"
    assert web.call("GET", "/api/session", cookie=token)[0] == 401
    credential = json.loads((web.state / "credential.json").read_text())
    assert (credential["epoch"], credential["must_change"]) == (3, True)
    fresh = web.login("plinth")
    assert json.loads(web.call("GET", "/api/session", cookie=fresh)[2])["must_change_password"] is True
    assert len([r for r in web.daemon.requests if r[1] == "/v1/password-recovery/consume"]) == 3
    web.settings.write_text("reset_password = yes\n")
    assert web.call("GET", "/")[0] == 503


def test_sigterm_stops_the_service(web):
    assert web.stop() == 0


# --- what a hostile client tries --------------------------------------------

def tls_exchange(web, raw, half_close=False):
    """Sends raw bytes over TLS and reads until the console closes."""
    with socket.create_connection(("127.0.0.1", web.port), timeout=30) as s, \
            web.context().wrap_socket(s) as tls:
        tls.sendall(raw)
        if half_close:
            socket.socket.shutdown(tls, socket.SHUT_WR)  # TCP only; TLS stays up for the reply
        chunks = []
        while True:
            try:
                b = tls.recv(65536)
            except (ssl.SSLError, ConnectionResetError, OSError):
                break
            if not b:
                break
            chunks.append(b)
        return b"".join(chunks)


def test_framing_and_host_that_http_refuses(web):
    token = web.login()
    smuggled = f"GET /api/status HTTP/1.1\r\nHost: 127.0.0.1:{web.port}\r\nCookie: velmor_awg_session={token}\r\n\r\n"
    host = f"Host: 127.0.0.1:{web.port}\r\n"
    for raw in (f"POST /api/status HTTP/1.1\r\n{host}Transfer-Encoding: gzip\r\n\r\n{smuggled}",
                f"POST /api/status HTTP/1.1\r\n{host}Transfer-Encoding: identity\r\n\r\n{smuggled}",
                f"POST /api/status HTTP/1.1\r\n{host}Transfer-Encoding: \r\n\r\n{smuggled}",
                "GET / HTTP/1.1\r\n\r\n",
                f"POST /login HTTP/1.1\r\nHost: evil.example\r\n{host}Origin: https://evil.example\r\n"
                "Content-Length: 2\r\n\r\n{}",
                "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"):
        reply = tls_exchange(web, raw.encode())
        assert reply.startswith(b"HTTP/1.1 400 "), (raw, reply[:80])
        assert reply.count(b"HTTP/1.1 ") == 1, raw
    assert web.daemon.requests == []  # nothing smuggled reached the daemon


def test_half_closed_client_gets_its_reply(web):
    body = json.dumps({"username": "velmor", "password": "plinth"})
    raw = (f"POST /login HTTP/1.1\r\nHost: 127.0.0.1:{web.port}\r\nOrigin: {web.origin}\r\n"
           f"Content-Length: {len(body)}\r\n\r\n{body}").encode()
    reply = tls_exchange(web, raw, half_close=True)
    assert reply.startswith(b"HTTP/1.1 200 "), reply[:80]
    assert b"velmor_awg_session=" in reply


def test_a_request_never_reaches_the_daemon_twice(web):
    token = web.login()
    assert web.call("GET", "/api/status", cookie=token)[0] == 200  # leaves a kept connection
    web.daemon.vanish_on = {"/v1/clients/create"}
    status, _, body, _ = web.call("POST", "/api/clients/create", {"server_name": "office"}, cookie=token)
    assert (status, code(body)) == (502, "GATEWAY_DAEMON_UNAVAILABLE")
    time.sleep(0.2)
    assert [r[1] for r in web.daemon.requests].count("/v1/clients/create") == 1


@pytest.mark.parametrize("size", [StandInDaemon.LIMIT + 1, 2 * StandInDaemon.LIMIT, 8 * StandInDaemon.LIMIT])
def test_oversize_bodies_get_the_daemons_refusal(web, size):
    token = web.login()
    status, _, body, _ = web.call("POST", "/api/servers/ports", b"x" * size, cookie=token)
    assert (status, code(body)) == (400, "BAD_REQUEST")
    (_, path, headers, _), = web.daemon.requests
    assert path == "/v1/servers/ports"
    assert int(headers["Content-Length"]) == size  # never an empty or shortened request in its place


def test_body_at_the_limit_is_forwarded_whole(web):
    token = web.login()
    status, _, body, _ = web.call("POST", "/api/servers/ports", b"y" * StandInDaemon.LIMIT, cookie=token)
    assert status == 200 and len(json.loads(body)["body"]) == StandInDaemon.LIMIT


@pytest.fixture
def limited_web(web_binary, world):
    """The console allowed 40 processes and threads for its user."""
    w = Web(web_binary, world, wrap=("prlimit", "--nproc=40:40", "--"))
    try:
        yield w
    finally:
        if w.proc.poll() is None:
            w.proc.kill()
            w.proc.wait()
        w.daemon.stop()


def test_many_connections_under_a_thread_limit_do_not_kill_the_console(limited_web):
    web = limited_web
    sign_in = threading.Thread(target=web.login)
    sign_in.start()

    def one(_):
        try:
            with socket.create_connection(("127.0.0.1", web.port), timeout=30) as s, \
                    web.context().wrap_socket(s) as tls:
                tls.sendall(f"GET /api/session HTTP/1.1\r\nHost: 127.0.0.1:{web.port}\r\n"
                            "Connection: close\r\n\r\n".encode())
                return tls.recv(12)
        except OSError:
            return b""

    with concurrent.futures.ThreadPoolExecutor(max_workers=100) as pool:
        replies = list(pool.map(one, range(100)))
    sign_in.join()
    assert web.proc.poll() is None, web.proc.communicate()
    assert replies.count(b"HTTP/1.1 401") == 100
    assert web.call("GET", "/")[0] == 200
