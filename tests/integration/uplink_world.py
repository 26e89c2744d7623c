"""What the uplink suites share: configurations and links as a provider
hands them out, and the daemon in the sandbox with its files, units and
routes."""

import base64
import json
import os
import random
import re
import signal
import socket
import stat
import struct
import subprocess
import time
import zlib

import pytest

from conftest import SIMROUTER, UPLINK_ENV, SandboxDaemon, api, connect, wait_for

# Keys as a provider hands them out; any 32-byte values will do.
PRIVATE = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE="
PUBLIC = "CAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAg="
PRESHARED = "Dw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8PDw8="
HEADER_KEY = "FhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhYWFhY="
SECRETS = (PRIVATE, PRESHARED, HEADER_KEY)

GATEWAY_DIR = "/var/lib/velmor-awg-gateway"
VPN_DIR = GATEWAY_DIR + "/vpn"
PROVIDER_DIRS = {"amneziawg": "/etc/amnezia/amneziawg", "amneziawgv3": "/etc/amnezia/amneziawg-v3"}
# The sandbox installs the router's own AWG2 unit, so the daemon picks it.
UNIT_TEMPLATES = {"amneziawg": "velmor-awg-v2-userspace@", "amneziawgv3": "velmor-awg-v3@"}
WAN_HOP = "203.0.113.1"
UP1, UP2 = "198.51.100.10", "198.51.100.20"
ENDPOINT_HOSTS = {UP1: "up1", UP2: "up2"}


def awg2_text(endpoint=f"{UP1}:51820", address="10.8.0.2/32", allowed="0.0.0.0/0, 10.20.0.0/16", jc=4):
    return (f"[Interface]\nPrivateKey = {PRIVATE}\nAddress = {address}\nJc = {jc}\nJmin = 40\nJmax = 70\n"
            "S1 = 0\nS2 = 0\nH1 = 1\nH2 = 2\nH3 = 3\nH4 = 4\nI1 = <b 0x0102>\n\n[Peer]\n"
            f"PublicKey = {PUBLIC}\nPresharedKey = {PRESHARED}\nAllowedIPs = {allowed}\nEndpoint = {endpoint}\n")


def awg3_text(endpoint=f"{UP2}:51820", address="10.9.0.2/32", allowed="0.0.0.0/0, 10.30.0.0/16", jc=3):
    return (f"[Interface]\nPrivateKey = {PRIVATE}\nAddress = {address}\nJc = {jc}\n"
            f"HeaderProtectionKey = {HEADER_KEY}\nRekeyAfterTime = 120\nRekeyTimeout = 5\n"
            "RejectAfterTime = 180\nKeepaliveTimeout = 10\nMaxHandshakeAttempts = 20\nRandomTrailers = on\n"
            f"DisableCookies = off\n\n[Peer]\nPublicKey = {PUBLIC}\nAllowedIPs = {allowed}\n"
            f"Endpoint = {endpoint}\nPersistentKeepalive = 20-25\n")


TEXTS = {"amneziawg": awg2_text, "amneziawgv3": awg3_text}


def share_link(payload):
    """A vpn:// link as the share format has it: URL-safe Base64 without
    padding of a big-endian length and the zlib stream of the payload."""
    raw = struct.pack(">I", len(payload)) + zlib.compress(payload)
    return "vpn://" + base64.urlsafe_b64encode(raw).decode().rstrip("=")


def amnezia_link(text):
    """The JSON an Amnezia client exports: one container whose last
    configuration holds the text with DNS placeholders."""
    text = re.sub(r"(Address = .*\n)", r"\1DNS = $PRIMARY_DNS, $SECONDARY_DNS\n", text, count=1)
    payload = {"containers": [{"container": "amnezia-awg", "awg": {"last_config": json.dumps({"config": text})}}],
               "defaultContainer": "amnezia-awg", "dns1": "1.1.1.1", "dns2": "1.0.0.1"}
    return share_link(json.dumps(payload).encode())


def folded(link, width=40):
    """A link broken over lines, as a mail program leaves it."""
    return "\n".join(link[i:i + width] for i in range(0, len(link), width))


def text_input(name, transport, text, **extra):
    return {"name": name, "transport": transport, "method": "text", "config_text": text, **extra}


def link_input(name, transport, link):
    return {"name": name, "transport": transport, "method": "vpn_url", "vpn_uri": link}


def edit_input(name, transport, text):
    return {"current_name": name, "current_transport": transport, **text_input(name, transport, text)}


def error(code):
    return {"error": {"code": code}}


def mutation(state, name, transport, running):
    return {"state": state, "name": name, "transport": transport, "active": running, "autostart": running}


def route_record(name, transport, host):
    return {"name": name, "transport": transport, "endpoint": host, "gateway": WAN_HOP, "device": "wan0"}


def unit_name(transport, name):
    return f"{UNIT_TEMPLATES[transport]}{name}.service"


def config_value(config, key):
    m = re.search(rf"^{key} = (.*)$", config, re.M)
    return m.group(1) if m else None


def managed_prefixes(config):
    """The allowed networks that get a route into the tunnel."""
    return [p.strip() for p in config_value(config, "AllowedIPs").split(",") if p.strip() != "0.0.0.0/0"]


def our_routes(routes):
    """Routes this system installed (protocol 242): (destination, next hop, device)."""
    return {(r["dst"], r.get("gateway"), r["dev"]) for r in routes if str(r.get("protocol")) == "242"}


def uplink_routes(name, host, prefixes):
    """What a running uplink needs: its endpoint's host route through the
    WAN and its networks into the tunnel."""
    return {(host, WAN_HOP, "wan0")} | {(p, None, name) for p in prefixes}


class Gateway:
    """The daemon in the sandbox, its files as it sees them, and the
    router's units and routes."""

    def __init__(self, daemon, box):
        self.daemon, self.box = daemon, box

    def call(self, path, body=None, method="POST", timeout=10.0):
        return api(self.daemon.socket, path, body, method, timeout)

    def path(self, inside):
        return self.daemon.root / inside.lstrip("/")

    def read(self, inside):
        try:
            return self.path(inside).read_text()
        except FileNotFoundError:
            return None

    def read_json(self, inside):
        text = self.read(inside)
        return None if text is None else json.loads(text)

    def record(self, transport, name):
        return self.read_json(f"{VPN_DIR}/tunnels/{transport}--{name}.json")

    def route_state(self, transport, name):
        return self.read_json(f"{VPN_DIR}/routes/{transport}--{name}.json")

    def provider_path(self, transport, name):
        return f"{PROVIDER_DIRS[transport]}/{name}.conf"

    def provider(self, transport, name):
        return self.read(self.provider_path(transport, name))

    def state(self):
        return self.read_json(f"{GATEWAY_DIR}/gateway.json") or {}

    def unit(self, transport, name):
        return self.box.unit(unit_name(transport, name))

    def routes(self):
        return our_routes(self.box.routes())

    def tree(self):
        """Every file and directory the daemon may write, with mode and content."""
        found = {}
        for top in (GATEWAY_DIR, "/etc/amnezia"):
            for directory, dirs, files in os.walk(self.path(top)):
                for entry in dirs + files:
                    full = os.path.join(directory, entry)
                    st = os.lstat(full)
                    content = open(full, "rb").read() if stat.S_ISREG(st.st_mode) else None
                    found[os.path.relpath(full, self.daemon.root)] = (stat.S_IMODE(st.st_mode), content)
        return found

    def create(self, name, transport, text):
        status, reply = self.call("/v1/uplinks/create", text_input(name, transport, text))
        assert (status, reply) == (200, mutation("created", name, transport, False)), reply

    def toggle(self, name, transport, enabled):
        return self.call("/v1/uplinks/toggle", {"name": name, "transport": transport, "enabled": enabled})

    def enable(self, name, transport):
        status, reply = self.toggle(name, transport, True)
        assert (status, reply) == (200, mutation("enabled", name, transport, True)), reply

    def update(self, name, transport, text):
        return self.call("/v1/uplinks/update", edit_input(name, transport, text))

    def interface_addresses(self, name):
        r = subprocess.run(["ip", "-n", self.box.netns(), "-j", "-4", "address", "show", "dev", name],
                           capture_output=True, text=True)
        if r.returncode != 0:
            return None
        return [f"{a['local']}/{a['prefixlen']}" for link in json.loads(r.stdout) for a in link["addr_info"]]


@pytest.fixture
def gw(uplink_gateway, sandbox):
    return Gateway(uplink_gateway, sandbox)


def gateway_status(gw):
    status, reply = gw.call("/v1/status", method="GET")
    assert status == 200, reply
    return reply


# --- dialled uplinks: OpenVPN, PPTP and L2TP through the manager driver ------

OPENVPN = "/usr/sbin/openvpn"


def vpnctl_path():
    """The manager driver, or a skip: the suites of the transports the
    gateway's API does not offer need it."""
    path = os.environ.get("VELMOR_VPNCTL")
    if not path:
        pytest.skip("VELMOR_VPNCTL is unset: ctest passes the path of the vpnctl driver")
    assert os.access(path, os.X_OK), f"vpnctl not built: {path}"
    return path


class Vpnctl:
    """tests/vpnctl inside the sandbox, with the gateway's default state
    directory: one operation, one JSON request, the decoded reply."""

    def __init__(self, box, binary):
        self.box, self.binary = box, binary

    def call(self, operation, request=None, timeout=None):
        """(exit status, reply); `timeout` bounds the operation as a
        request's deadline does, so that a start meant to fail need not
        wait out the whole readiness wait."""
        deadline = ["-timeout", str(timeout)] if timeout else []
        r = self.box.run(self.binary, *deadline, operation, input=json.dumps(request or {}), check=False)
        try:
            return r.returncode, json.loads(r.stdout)
        except ValueError:
            raise AssertionError(f"vpnctl {operation}: no JSON: {r.stdout!r} {r.stderr!r}")

    def ok(self, operation, request=None):
        status, reply = self.call(operation, request)
        assert status == 0, (operation, reply)
        return reply

    def toggle(self, name, transport, enabled, timeout=None):
        return self.call("toggle", {"name": name, "transport": transport, "enabled": enabled}, timeout)

    def tunnels(self):
        return {(t["transport"], t["name"]): t for t in self.ok("tunnels")}


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True, text=True)


class PKI:
    """A certificate authority with ECDSA P-256 keys made by openssl, and
    the certificates it issues, for the OpenVPN processes of a sandbox; a
    tls-crypt key beside them (tc.key)."""

    def __init__(self, directory):
        self.dir = directory
        self.dir.mkdir(parents=True, exist_ok=True)
        self._key("ca")
        openssl("req", "-x509", "-new", "-key", "ca.key", "-subj", "/CN=simulated router CA", "-days", "30",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign",
                "-out", "ca.crt", cwd=self.dir)
        subprocess.run([OPENVPN, "--genkey", "secret", str(self.dir / "tc.key")], check=True, capture_output=True)

    def _key(self, name):
        openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", f"{name}.key",
                cwd=self.dir)

    def issue(self, name, usage):
        """A certificate for `name` with the extended key usage serverAuth or
        clientAuth; its files are <name>.crt and <name>.key."""
        self._key(name)
        (self.dir / f"{name}.ext").write_text("basicConstraints=critical,CA:FALSE\n"
                                              f"keyUsage=critical,digitalSignature\nextendedKeyUsage={usage}\n")
        openssl("req", "-new", "-key", f"{name}.key", "-subj", f"/CN={name}", "-out", f"{name}.csr", cwd=self.dir)
        openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-set_serial",
                str(int.from_bytes(os.urandom(8), "big") >> 1), "-days", "30", "-extfile", f"{name}.ext",
                "-out", f"{name}.crt", cwd=self.dir)
        return self

    def text(self, file_name):
        return (self.dir / file_name).read_text()


def openvpn_server_text(pki, pool, pushed, tls_crypt=False):
    """An endpoint's OpenVPN server: a /24 pool in subnet topology, one
    pushed route and a pushed default route, which a gateway uplink must
    refuse. Both networks are given as their first three octets."""
    return (f"port 1194\nproto udp\ndev ovpn-srv\ndev-type tun\ntopology subnet\n"
            f"server {pool}.0 255.255.255.0\npush \"route {pushed}.0 255.255.255.0\"\n"
            f"push \"redirect-gateway def1\"\nca {pki.dir}/ca.crt\ncert {pki.dir}/server.crt\n"
            f"key {pki.dir}/server.key\ndh none\nkeepalive 2 10\nverb 3\n"
            + (f"tls-crypt {pki.dir}/tc.key\n" if tls_crypt else ""))


def start_openvpn(box, host, config_path, *extra, check_users=False):
    """A real openvpn on a sandbox host (simrouter openvpn), up when this
    returns; `simrouter down` ends it with the sandbox."""
    args = [SIMROUTER, "openvpn", str(box.dir), host, "start", *(["--check-users"] if check_users else []),
            str(config_path), *extra]
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr


def addresses_of(box, device, host=None):
    """The IPv4 addresses on a device as "local/prefix", or None without it."""
    ns = box.netns(host or "router")
    r = subprocess.run(["ip", "-n", ns, "-j", "-4", "address", "show", "dev", device], capture_output=True, text=True)
    if r.returncode != 0:
        return None
    return [f"{a['local']}/{a['prefixlen']}" for link in json.loads(r.stdout) for a in link["addr_info"]]


# What a sandbox's simulated units say, and its files, for the dialled suites.
def journal(box, unit, since=0):
    return box.run("journalctl", "-u", unit, "--since", f"@{since}", "-n", "200", "--no-pager", "-o", "cat").stdout


def unit_words(box, unit):
    active = box.run("systemctl", "is-active", unit, check=False).stdout.strip()
    enabled = box.run("systemctl", "is-enabled", unit, check=False).stdout.strip()
    return active, enabled


def cat(box, path):
    r = box.run("cat", path, check=False)
    return r.stdout if r.returncode == 0 else None
