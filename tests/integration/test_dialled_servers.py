"""Dialled servers (OpenVPN, PPTP and L2TP) through the manager driver in
the simulated router: an OpenVPN server's own certificate authority as
openssl reads it, a real openvpn client beyond the ISP that connects with
an issued profile until its certificate is revoked, the PPP servers'
provider files, ports, profiles and revocations, one L2TP instance at a
time whichever side holds it, and the daemon's status and firewall beside
them."""

import base64
import datetime
import json
import os
import re
import subprocess
import time

import pytest

from conftest import SIMROUTER, SandboxDaemon, api
from uplink_world import (OPENVPN, UP2, UPLINK_ENV, VPN_DIR, Vpnctl, addresses_of, error, mutation, start_openvpn,
                          vpnctl_path, cat, journal, unit_words)

pytestmark = pytest.mark.skipif(not os.access(OPENVPN, os.X_OK), reason="Debian's openvpn is not installed")

SECRETS = VPN_DIR + "/server-secrets"
WAN = "203.0.113.2"
OVPN = {"name": "ov1", "transport": "openvpn", "listen_address": "0.0.0.0", "listen_port": 1194,
        "server_address": "10.50.0.1/24", "client_network": "10.50.0.0/24", "published_endpoint": f"{WAN}:1194",
        "dns": ["1.1.1.1"], "access_destinations": ["192.168.10.0/24"], "internet_access": False,
        "client_isolation": False}
OVPN_UNIT = "openvpn-server@ov1.service"
# What every issued profile says before its keys; the far host's openvpn
# takes it as it is.
PROFILE_HEAD = ["client", "dev tun", "proto udp", f"remote {WAN} 1194", "remote-cert-tls server", "nobind",
                "persist-key", "persist-tun", "data-ciphers AES-256-GCM:AES-128-GCM:CHACHA20-POLY1305",
                "cipher AES-256-GCM", "auth SHA256", "auth-nocache", "verb 3"]
# A refused client gives up after five seconds instead of retrying for the
# whole of the far host's start limit.
GIVE_UP = ("--hand-window", "5", "--tls-exit")


@pytest.fixture(scope="module")
def vpnctl_binary():
    return vpnctl_path()


@pytest.fixture
def ctl(vpnctl_binary, sandbox):
    return Vpnctl(sandbox, vpnctl_binary)








def listening(box, flag):
    """The local ports `ss -H FLAG` lists in the router."""
    out = box.run("ss", "-H", flag).stdout
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if len(line.split()) >= 4}


def modes(box, directory):
    """Mode of every entry of a directory in the sandbox, by name."""
    out = box.run("find", directory, "-mindepth", "1", "-printf", "%P %m\n").stdout
    return dict(line.split() for line in out.splitlines())


def ref(server, transport, client):
    return {"server_name": server, "transport": transport, "client_name": client}


def switch(name, transport, enabled, **extra):
    return {"name": name, "transport": transport, "enabled": enabled, **extra}


def far_openvpn(box, profile, *extra):
    return subprocess.run([SIMROUTER, "openvpn", str(box.dir), "far", "start", str(profile), *extra],
                          capture_output=True, text=True, timeout=60)


def far_stop(box):
    r = subprocess.run([SIMROUTER, "openvpn", str(box.dir), "far", "stop"], capture_output=True, text=True)
    assert r.returncode == 0, r.stderr


def traffic(box, *args):
    r = subprocess.run([SIMROUTER, "traffic", str(box.dir), *args], capture_output=True, text=True, check=True)
    return json.loads(r.stdout) if r.stdout.strip() else None


# --- certificates as openssl reads them ------------------------------------

def openssl(*args, cwd, check=True):
    r = subprocess.run(["openssl", *args], cwd=cwd, capture_output=True, text=True)
    if check:
        assert r.returncode == 0, (args, r.stderr)
    return r


def fetch(box, directory, inside, names):
    """Copies files of the sandbox into a directory of the machine, where
    openssl reads them."""
    for name in names:
        text = cat(box, f"{inside}/{name}")
        assert text is not None, f"{inside}/{name} is missing"
        (directory / name).write_text(text)


def openssl_time(text):
    return datetime.datetime.strptime(text.strip(), "%b %d %H:%M:%S %Y GMT").replace(tzinfo=datetime.timezone.utc)


def rfc3339(t):
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def record_time(text):
    """A stored time stamp to the second (its fraction dropped)."""
    m = re.fullmatch(r"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(\.\d+)?Z", text)
    assert m, text
    return datetime.datetime.strptime(m.group(1), "%Y-%m-%dT%H:%M:%S").replace(tzinfo=datetime.timezone.utc)


def plus_years(t, years):
    """Calendar years later; 29 February of a year without one becomes
    1 March."""
    try:
        return t.replace(year=t.year + years)
    except ValueError:
        return t.replace(year=t.year + years, month=3, day=1)


def certificate(directory, name):
    """What openssl says of a certificate: subject, serial, validity, basic
    constraints and key usages."""
    out = openssl("x509", "-in", name, "-noout", "-subject", "-serial", "-dates", "-ext",
                  "basicConstraints,keyUsage,extendedKeyUsage", cwd=directory).stdout
    facts = {"eku": []}
    lines = out.splitlines()
    for i, line in enumerate(lines):
        key, _, value = line.partition("=")
        if key in ("subject", "serial", "notBefore", "notAfter"):
            facts[key] = value.strip()
        following = lines[i + 1].strip() if i + 1 < len(lines) else ""
        if line.startswith("X509v3 Basic Constraints"):
            facts["basic"] = following
        elif line.startswith("X509v3 Key Usage"):
            facts["ku"] = following.split(", ")
        elif line.startswith("X509v3 Extended Key Usage"):
            facts["eku"] = following.split(", ")
    facts["serial"] = int(facts["serial"], 16)
    facts["notBefore"], facts["notAfter"] = openssl_time(facts["notBefore"]), openssl_time(facts["notAfter"])
    return facts


def verify(directory, name, purpose, *crl):
    """openssl's verdict on a certificate against the server's CA alone."""
    extra = ["-crl_check", "-CRLfile", crl[0]] if crl else []
    r = openssl("verify", "-CAfile", "ca.crt", "-purpose", purpose, *extra, name, cwd=directory, check=False)
    return r.returncode == 0, r.stdout + r.stderr


def public_key_of(directory, name, kind):
    args = ["x509", "-in", name, "-pubkey", "-noout"] if kind == "cert" else ["pkey", "-in", name, "-pubout"]
    return openssl(*args, cwd=directory).stdout


def revoked_serials(directory, name="crl.pem"):
    text = openssl("crl", "-in", name, "-noout", "-text", cwd=directory).stdout
    return {int(s, 16) for s in re.findall(r"Serial Number: ([0-9A-F]+)", text)}, text


def crl_verifies(directory):
    """Whether crl.pem carries the signature of ca.crt."""
    r = openssl("crl", "-in", "crl.pem", "-CAfile", "ca.crt", "-noout", cwd=directory)
    return "verify OK" in r.stdout + r.stderr


def profile_block(profile, tag):
    m = re.search(rf"^<{tag}>\n(.*?)\n</{tag}>$", profile, re.M | re.S)
    assert m, tag
    return m.group(1) + "\n"


def issue_openvpn_client(ctl, client):
    """Issues a client and takes its profile; returns the issue reply, the
    profile and the test's clock around the issue."""
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    issued = ctl.ok("client-issue", ref("ov1", "openvpn", client))
    after = datetime.datetime.now(datetime.timezone.utc)
    assert issued["name"] == client and re.fullmatch(r"[0-9a-f]{64}", issued["download_token"]), issued
    profile = ctl.ok("client-export", ref("ov1", "openvpn", client))
    return issued, profile, (before, after)


def test_openvpn_server_pki_is_a_ca_of_its_own_as_openssl_reads_it(ctl, sandbox, tmp_path):
    before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
    assert ctl.ok("server-create", OVPN) == mutation("created", "ov1", "openvpn", False)
    after = datetime.datetime.now(datetime.timezone.utc)
    secret = f"{SECRETS}/openvpn--ov1"
    assert modes(sandbox, secret) == {name: "600" for name in ("ca.crt", "ca.key", "server.crt", "server.key",
                                                                "crl.pem", "revocations.json", "clients.json")}
    assert json.loads(cat(sandbox, f"{secret}/revocations.json")) == []
    fetch(sandbox, tmp_path, secret, ["ca.crt", "ca.key", "server.crt", "server.key", "crl.pem"])

    ca, server = certificate(tmp_path, "ca.crt"), certificate(tmp_path, "server.crt")
    assert ca["subject"] == "CN = Velmor VPN ov1 CA" and server["subject"] == "CN = ov1"
    assert (ca["basic"], ca["ku"], ca["eku"]) == ("CA:TRUE", ["Digital Signature", "Certificate Sign", "CRL Sign"],
                                                 [])
    assert (server["basic"], server["ku"], server["eku"]) == \
        ("CA:FALSE", ["Digital Signature"], ["TLS Web Server Authentication"])
    # Both made at creation: an hour back-dated, then 100 and 50 calendar
    # years on from the creation time.
    record = json.loads(cat(sandbox, f"{VPN_DIR}/servers/openvpn--ov1.json"))
    created = record_time(record["created_at"])
    assert before <= created <= after
    made = ca["notBefore"] + datetime.timedelta(hours=1)
    assert created <= made <= created + datetime.timedelta(seconds=1), (ca["notBefore"], record["created_at"])
    assert server["notBefore"] == ca["notBefore"]
    assert ca["notAfter"] == plus_years(made, 100) and server["notAfter"] == plus_years(made, 50)
    assert (record["ca_expiry"], record["cert_expiry"]) == (rfc3339(ca["notAfter"]), rfc3339(server["notAfter"]))
    row = {s["name"]: s for s in ctl.ok("servers")}["ov1"]
    assert (row["ca_expires_at"], row["certificate_expires_at"]) == \
        (rfc3339(ca["notAfter"]), rfc3339(server["notAfter"]))
    assert (row["active"], row["autostart"], row["clients_total"], row["can_enable"]) == (False, False, 0, True)
    assert unit_words(sandbox, OVPN_UNIT) == ("inactive", "disabled")

    # Keys are PKCS #8 P-256 keys of their own certificates; the server
    # certificate serves and does not pass as a client.
    for name in ("ca", "server"):
        key = (tmp_path / f"{name}.key").read_text()
        assert key.startswith("-----BEGIN PRIVATE KEY-----\n"), name
        assert "ASN1 OID: prime256v1" in openssl("pkey", "-in", f"{name}.key", "-noout", "-text", cwd=tmp_path).stdout
        assert public_key_of(tmp_path, f"{name}.key", "key") == public_key_of(tmp_path, f"{name}.crt", "cert"), name
    assert verify(tmp_path, "server.crt", "sslserver") == (True, "server.crt: OK\n")
    assert not verify(tmp_path, "server.crt", "sslclient")[0]
    assert ca["serial"] != server["serial"]

    # The revocation list is the CA's, valid for a year, and empty.
    assert crl_verifies(tmp_path)
    crl = openssl("crl", "-in", "crl.pem", "-noout", "-lastupdate", "-nextupdate", cwd=tmp_path).stdout
    updates = dict(line.split("=", 1) for line in crl.splitlines())
    assert openssl_time(updates["nextUpdate"]) == plus_years(openssl_time(updates["lastUpdate"]), 1)
    assert revoked_serials(tmp_path)[0] == set()

    # An issued client: its own certificate in a profile that carries the
    # CA, ten years from its issue, recorded by its serial.
    restarts = sandbox.unit(OVPN_UNIT)["restarts"]
    issued, profile, (before, after) = issue_openvpn_client(ctl, "alice")
    lines = profile.splitlines()
    assert lines[:len(PROFILE_HEAD)] == PROFILE_HEAD
    assert profile_block(profile, "ca").strip() == (tmp_path / "ca.crt").read_text().strip()
    (tmp_path / "alice.crt").write_text(profile_block(profile, "cert"))
    (tmp_path / "alice.key").write_text(profile_block(profile, "key"))
    client = certificate(tmp_path, "alice.crt")
    assert client["subject"] == "CN = alice"
    assert (client["basic"], client["ku"], client["eku"]) == \
        ("CA:FALSE", ["Digital Signature"], ["TLS Web Client Authentication"])
    issued_at = client["notBefore"] + datetime.timedelta(hours=1)
    assert before <= issued_at <= after
    assert client["notAfter"] == plus_years(issued_at, 10)
    assert issued["certificate_expires_at"] == rfc3339(client["notAfter"])
    assert public_key_of(tmp_path, "alice.key", "key") == public_key_of(tmp_path, "alice.crt", "cert")
    assert verify(tmp_path, "alice.crt", "sslclient") == (True, "alice.crt: OK\n")
    assert not verify(tmp_path, "alice.crt", "sslserver")[0]
    stored = json.loads(cat(sandbox, f"{secret}/clients.json"))
    assert [(c["name"], c["serial"], c["expires_at"]) for c in stored] == \
        [("alice", format(client["serial"], "x"), rfc3339(client["notAfter"]))]
    listed = ctl.ok("clients", {"server_name": "ov1", "transport": "openvpn"})["clients"]
    assert [(c["name"], c["expires_at"], c["can_download"]) for c in listed] == \
        [("alice", rfc3339(client["notAfter"]), True)]
    assert "address" not in listed[0]
    # A new certificate needs nothing of the server: it was not restarted.
    assert sandbox.unit(OVPN_UNIT)["restarts"] == restarts
    assert modes(sandbox, secret)["client-alice.profile"] == "600"


def test_openvpn_server_serves_issued_clients_until_one_is_revoked(ctl, sandbox, tmp_path):
    secret = f"{SECRETS}/openvpn--ov1"
    assert ctl.ok("server-create", OVPN) == mutation("created", "ov1", "openvpn", False)
    assert ctl.call("server-toggle", switch("ov1", "openvpn", True)) == (0, mutation("enabled", "ov1", "openvpn", True))
    assert unit_words(sandbox, OVPN_UNIT) == ("active", "enabled")
    assert addresses_of(sandbox, "ov1") == ["10.50.0.1/24"] and 1194 in listening(sandbox, "-lun")
    profiles = {}
    for client in ("alice", "bob"):
        _, profile, _ = issue_openvpn_client(ctl, client)
        profiles[client] = tmp_path / f"{client}.ovpn"
        profiles[client].write_text(profile)
        (tmp_path / f"{client}.crt").write_text(profile_block(profile, "cert"))

    # From beyond the ISP, through the router's WAN address: the server's
    # tunnel address answers through the tunnel.
    start_openvpn(sandbox, "far", profiles["alice"])
    mine = addresses_of(sandbox, "tun0", "far")
    assert len(mine) == 1 and mine[0].startswith("10.50.0.") and mine[0].endswith("/24"), mine
    traffic(sandbox, "--reset", "far")
    sandbox.run("ping", "-c", "2", "-i", "0.2", "-W", "5", "10.50.0.1", host="far")
    replies = [r for r in traffic(sandbox, "far")["far"] if (r["proto"], r["src"]) == ("icmp", "10.50.0.1")]
    assert [(r["iface"], r["dst"], r["packets"]) for r in replies] == [("tun0", mine[0].split("/")[0], 2)]
    far_stop(sandbox)

    stored = {c["name"]: c["serial"] for c in json.loads(cat(sandbox, f"{secret}/clients.json"))}
    alice = certificate(tmp_path, "alice.crt")["serial"]
    assert stored["alice"] == format(alice, "x")
    restarts, since = sandbox.unit(OVPN_UNIT)["restarts"], int(time.time())
    assert ctl.ok("client-revoke", ref("ov1", "openvpn", "alice")) == mutation("revoked", "alice", "openvpn", True)
    revocations = json.loads(cat(sandbox, f"{secret}/revocations.json"))
    assert [r["serial"] for r in revocations] == [stored["alice"]] and revocations[0]["revoked_at"].endswith("Z")
    fetch(sandbox, tmp_path, secret, ["ca.crt", "crl.pem"])
    serials, text = revoked_serials(tmp_path)
    assert serials == {alice}, text
    assert crl_verifies(tmp_path)
    ok, said = verify(tmp_path, "alice.crt", "sslclient", "crl.pem")
    assert not ok and "certificate revoked" in said, said
    assert verify(tmp_path, "bob.crt", "sslclient", "crl.pem")[0]
    # The server took the new list: restarted, running and enabled.
    assert sandbox.unit(OVPN_UNIT)["restarts"] == restarts + 1
    assert unit_words(sandbox, OVPN_UNIT) == ("active", "enabled")
    assert "CRL: loaded 1 CRLs" in journal(sandbox, OVPN_UNIT, since)
    listed = ctl.ok("clients", {"server_name": "ov1", "transport": "openvpn"})["clients"]
    assert [c["name"] for c in listed] == ["bob"]
    assert cat(sandbox, f"{secret}/client-alice.profile") is None
    assert ctl.call("client-export", ref("ov1", "openvpn", "alice")) == (1, error("VPN_SERVER_CLIENT_NOT_FOUND"))

    # The same profile is refused now, and the server says why.
    r = far_openvpn(sandbox, profiles["alice"], *GIVE_UP)
    assert r.returncode == 1, r.stderr
    far_log = (sandbox.dir / "state/openvpn/far.log").read_text()
    assert "TLS handshake failed" in far_log and "Initialization Sequence Completed" not in far_log, far_log
    assert addresses_of(sandbox, "tun0", "far") is None
    assert f"VERIFY ERROR: depth=0, error=certificate revoked: CN=alice, serial={alice}" in \
        journal(sandbox, OVPN_UNIT, since)
    # Another client of the same server still connects.
    start_openvpn(sandbox, "far", profiles["bob"])
    sandbox.run("ping", "-c", "1", "-W", "5", "10.50.0.1", host="far")
    far_stop(sandbox)


# --- PPTP and L2TP servers --------------------------------------------------

def ppp_input(name, transport, network):
    port = 1723 if transport == "pptp" else 1701
    return {"name": name, "transport": transport, "server_address": f"{network}.1/24",
            "client_network": f"{network}.0/24", "published_endpoint": f"{WAN}:{port}", "dns": ["1.1.1.1"]}


def ppp_files(transport, network, provider, psk):
    """Lines each provider file must hold, for a server listening on every
    address: exact files where they are short."""
    if transport == "pptp":
        return {"pptpd.conf": f"option {provider}/ppp-options\nlocalip {network}.1\nremoteip {network}.2-254\n"
                              "listen 0.0.0.0\n"}
    return {"ipsec.conf": ["conn velmor-l2s", "  keyexchange=ikev1", "  left=%any", "  leftprotoport=17/1701"],
            "ipsec.secrets": f': PSK "{psk}"\n',
            "strongswan.conf": [f"      secrets_file = {provider}/ipsec.secrets"],
            "xl2tpd.conf": ["port = 1701", f"ip range = {network}.2-{network}.254", f"local ip = {network}.1",
                            f"pppoptfile = {provider}/ppp-options"]}


PPP_SERVERS = [
    # transport, name, network (three octets), ss flag, ports held, the other transport's files
    ("pptp", "pp1", "10.51.0", "-ltn", {1723}, ["ipsec.conf", "xl2tpd.conf"]),
    ("l2tp", "l2s", "10.52.0", "-lun", {500, 4500, 1701}, ["pptpd.conf"]),
]


def profile_fields(text):
    assert text.endswith("\n")
    return [tuple(line.split("=", 1)) for line in text.splitlines()]


@pytest.mark.parametrize("transport,name,network,flag,ports,foreign", PPP_SERVERS, ids=[c[0] for c in PPP_SERVERS])
def test_ppp_server_files_ports_profiles_and_revocation(ctl, sandbox, transport, name, network, flag, ports,
                                                        foreign):
    secret = f"{SECRETS}/{transport}--{name}"
    provider = f"{secret}/provider"
    unit = f"velmor-{transport}-server@{name}.service"
    assert ctl.ok("server-create", ppp_input(name, transport, network)) == mutation("created", name, transport, False)
    psk = None
    if transport == "l2tp":
        psk = cat(sandbox, f"{secret}/server.psk")
        assert psk.endswith("\n") and len(base64.b64decode(psk.strip(), validate=True)) == 32
        psk = psk.strip()
    assert cat(sandbox, f"{provider}/chap-secrets") == ""
    options = cat(sandbox, f"{provider}/ppp-options").splitlines()
    assert (options[0], options[-1]) == (f"name velmor-{name}", "ms-dns 1.1.1.1")
    assert "require-mschap-v2" in options and ("lock" in options) == (transport == "pptp")
    for file, wanted in ppp_files(transport, network, provider, psk).items():
        text = cat(sandbox, f"{provider}/{file}")
        if isinstance(wanted, str):
            assert text == wanted, file
        else:
            assert set(wanted) <= set(text.splitlines()), (file, text)
    for file in foreign:
        assert cat(sandbox, f"{provider}/{file}") is None, file
    assert modes(sandbox, secret) == \
        {"clients.json": "600", "provider": "700",
         **{f"provider/{f}": "600" for f in ["chap-secrets", "ppp-options",
                                            *ppp_files(transport, network, provider, psk)]},
         **({"server.psk": "600"} if transport == "l2tp" else {})}
    assert not ports & listening(sandbox, flag)

    record_path = f"{VPN_DIR}/servers/{transport}--{name}.json"
    if transport == "pptp":
        # The first enable of a PPTP server wants the risk confirmed, and
        # nothing happens without it.
        record = cat(sandbox, record_path)
        assert ctl.call("server-toggle", switch(name, transport, True)) == \
            (1, error("VPN_PPTP_CONFIRMATION_REQUIRED"))
        assert cat(sandbox, record_path) == record and unit_words(sandbox, unit) == ("inactive", "disabled")
        assert ctl.call("server-toggle", switch(name, transport, True, confirm_pptp=True)) == \
            (0, mutation("enabled", name, transport, True))
        assert json.loads(cat(sandbox, record_path))["pptp_risk_accepted"] is True
        # Once confirmed it stays confirmed.
        assert ctl.ok("server-toggle", switch(name, transport, False)) == mutation("disabled", name, transport, False)
        assert not ports & listening(sandbox, flag)
    assert ctl.call("server-toggle", switch(name, transport, True)) == (0, mutation("enabled", name, transport, True))
    assert unit_words(sandbox, unit) == ("active", "enabled")
    assert ports <= listening(sandbox, flag)
    row = {s["name"]: s for s in ctl.ok("servers")}[name]
    assert (row["active"], row["autostart"], row["can_enable"]) == (True, True, True)
    assert "ca_expires_at" not in row

    # Each client gets a password and the next fixed address, which
    # chap-secrets binds to it; the running server is restarted to learn it.
    passwords = {}
    for i, client in enumerate(("carol", "dave")):
        restarts = sandbox.unit(unit)["restarts"]
        issued = ctl.ok("client-issue", ref(name, transport, client))
        assert (issued["name"], issued["certificate_expires_at"]) == (client, "")
        assert sandbox.unit(unit)["restarts"] == restarts + 1
        fields = profile_fields(ctl.ok("client-export", ref(name, transport, client)))
        address = f"{network}.{2 + i}"
        expected_keys = ["protocol", "endpoint", "username", "password", "assigned_address"] + \
            (["ipsec_psk", "ipsec_ikev1"] if transport == "l2tp" else [])
        assert [k for k, _ in fields] == expected_keys
        values = dict(fields)
        assert {k: values[k] for k in ("protocol", "endpoint", "username", "assigned_address")} == \
            {"protocol": transport, "endpoint": ppp_input(name, transport, network)["published_endpoint"],
             "username": client, "assigned_address": f"{address}/32"}
        assert re.fullmatch(r"[A-Za-z0-9_-]{32}", values["password"]), values["password"]
        if transport == "l2tp":
            assert (values["ipsec_psk"], values["ipsec_ikev1"]) == (psk, "true")
        passwords[client] = values["password"]
        assert cat(sandbox, f"{secret}/client-{client}.password") == values["password"] + "\n"
    assert len(set(passwords.values())) == 2
    assert cat(sandbox, f"{provider}/chap-secrets") == \
        f"carol * {passwords['carol']} {network}.2\ndave * {passwords['dave']} {network}.3\n"
    assert modes(sandbox, secret)["client-carol.password"] == "600"

    # Revoking takes the client's password and its line away and restarts
    # the server, which keeps its ports.
    restarts = sandbox.unit(unit)["restarts"]
    assert ctl.ok("client-revoke", ref(name, transport, "carol")) == mutation("revoked", "carol", transport, True)
    assert cat(sandbox, f"{secret}/client-carol.password") is None
    assert cat(sandbox, f"{secret}/client-carol.profile") is None
    assert cat(sandbox, f"{provider}/chap-secrets") == f"dave * {passwords['dave']} {network}.3\n"
    assert sandbox.unit(unit)["restarts"] == restarts + 1
    assert unit_words(sandbox, unit) == ("active", "enabled") and ports <= listening(sandbox, flag)
    listed = ctl.ok("clients", {"server_name": name, "transport": transport})["clients"]
    assert [(c["name"], c["address"]) for c in listed] == [("dave", f"{network}.3/32")]
    # The freed address is the next client's.
    ctl.ok("client-issue", ref(name, transport, "erin"))
    assert dict(profile_fields(ctl.ok("client-export", ref(name, transport, "erin"))))["assigned_address"] == \
        f"{network}.2/32"


def l2tp_state(box):
    """Everything an L2TP enable could change: both sides' files, their
    units, the router's addresses, routes and ports."""
    paths = [f"{VPN_DIR}/servers/l2tp--l2s.json", f"{VPN_DIR}/tunnels/l2tp--lup.json",
             f"{VPN_DIR}/client-providers/l2tp/lup.conf"]
    paths += [f"{SECRETS}/l2tp--l2s/provider/{f}" for f in ("chap-secrets", "ppp-options", "ipsec.conf",
                                                            "ipsec.secrets", "strongswan.conf", "xl2tpd.conf")]
    units = ["velmor-l2tp-server@l2s.service", "velmor-l2tp-client@lup.service"]
    return ({p: cat(box, p) for p in paths}, {u: box.unit(u) for u in units}, interface_addresses(box),
            box.routes(), listening(box, "-lun"))


def interface_addresses(box):
    """Each interface of the router with its addresses; IPv6 link-local
    ones come by themselves a moment after a link is up, so they are left
    out."""
    links = json.loads(box.run("ip", "-j", "address").stdout)
    return {link["ifname"]: sorted(f"{a['local']}/{a['prefixlen']}" for a in link["addr_info"]
                                   if a.get("scope") != "link") for link in links}


def test_one_l2tp_instance_at_a_time_whether_server_or_uplink(ctl, sandbox):
    assert ctl.ok("server-create", ppp_input("l2s", "l2tp", "10.52.0")) == mutation("created", "l2s", "l2tp", False)
    uplink = {"name": "lup", "transport": "l2tp", "method": "manual",
              "manual": {"endpoint": f"{UP2}:1701", "username": "u-lup", "password": "pw-lup",
                         "preshared_key": "psk-lup"}}
    assert ctl.ok("create", uplink) == mutation("created", "lup", "l2tp", False)

    assert ctl.toggle("lup", "l2tp", True) == (0, mutation("enabled", "lup", "l2tp", True))
    before = l2tp_state(sandbox)
    assert ctl.call("server-toggle", switch("l2s", "l2tp", True)) == (1, error("VPN_L2TP_INSTANCE_CONFLICT"))
    assert l2tp_state(sandbox) == before

    assert ctl.toggle("lup", "l2tp", False) == (0, mutation("disabled", "lup", "l2tp", False))
    assert ctl.call("server-toggle", switch("l2s", "l2tp", True)) == (0, mutation("enabled", "l2s", "l2tp", True))
    before = l2tp_state(sandbox)
    assert ctl.toggle("lup", "l2tp", True) == (1, error("VPN_L2TP_INSTANCE_CONFLICT"))
    assert l2tp_state(sandbox) == before
    assert addresses_of(sandbox, "lup") is None


# --- the daemon beside them -------------------------------------------------

def firewall_comments(box):
    r = subprocess.run(["ip", "netns", "exec", box.netns(), "nft", "-j", "list", "table", "inet", "velmor_vpn"],
                       capture_output=True, text=True)
    assert r.returncode == 0, r.stderr
    return {item["rule"]["comment"] for item in json.loads(r.stdout)["nftables"]
            if "rule" in item and "comment" in item["rule"]}


def test_daemon_status_and_firewall_show_the_dialled_servers(ctl, sandbox, gatewayd):
    ctl.ok("server-create", OVPN)
    ctl.ok("server-create", ppp_input("pp1", "pptp", "10.51.0"))
    ctl.ok("server-create", ppp_input("l2s", "l2tp", "10.52.0"))
    ctl.ok("server-toggle", switch("ov1", "openvpn", True))
    ctl.ok("server-toggle", switch("pp1", "pptp", True, confirm_pptp=True))
    ctl.ok("client-issue", ref("ov1", "openvpn", "alice"))
    ctl.ok("client-issue", ref("l2s", "l2tp", "dave"))
    listed = {s["name"]: s for s in ctl.ok("servers")}

    # As a router's unit starts it, with the servers' firewall on.
    daemon = SandboxDaemon(sandbox, gatewayd, env={**UPLINK_ENV, "VELMOR_NETWORK_APPLY": "1"}).wait_ready()
    try:
        status, reply = api(daemon.socket, "/v1/status", method="GET")
        assert status == 200, reply
        servers = {s["name"]: s for s in reply["servers"]}
        assert [s["name"] for s in reply["servers"]] == ["l2s", "ov1", "pp1"]
        summary = {n: (s["transport"], s["active"], s["autostart"], s["clients_total"]) for n, s in servers.items()}
        assert summary == {"ov1": ("openvpn", True, True, 1), "pp1": ("pptp", True, True, 0),
                           "l2s": ("l2tp", False, False, 1)}
        # The daemon sees what the manager driver sees.
        assert servers == listed
        interfaces = {i["name"]: i for i in reply["interfaces"]}
        assert "10.50.0.1/24" in interfaces["ov1"]["addresses"] and interfaces["ov1"]["up"]
        # Its start put the enabled servers, and only those, in the servers'
        # own table.
        comments = firewall_comments(sandbox)
        assert {c for c in comments if c.startswith("velmor:")} == {
            "velmor:openvpn/ov1:listen", "velmor:openvpn/ov1:access", "velmor:openvpn/ov1:deny",
            "velmor:pptp/pp1:control", "velmor:pptp/pp1:gre", "velmor:pptp/pp1:deny"}
    finally:
        daemon.stop()
    # The daemon's start found the units as recorded and left them so.
    assert unit_words(sandbox, OVPN_UNIT) == ("active", "enabled")
    assert unit_words(sandbox, "velmor-pptp-server@pp1.service") == ("active", "enabled")
    assert unit_words(sandbox, "velmor-l2tp-server@l2s.service") == ("inactive", "disabled")
