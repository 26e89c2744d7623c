"""Dialled uplinks (OpenVPN, PPTP and L2TP) through the manager driver in
the simulated router: real openvpn clients in the router against real
OpenVPN servers on the endpoint hosts, the simulated PPP units, start
failures as the journal tells them, and the inventory and the daemon's
status beside them. Then the parts of the simulated router these rest on:
the OpenVPN and PPP units, the journal, the stand-in programs and the far
host's OpenVPN client."""

import json
import os
import signal
import subprocess
import time

import pytest

from conftest import REPO, SIMROUTER, SandboxDaemon, api, wait_for
from uplink_world import (OPENVPN, PKI, UP1, UP2, UPLINK_ENV, VPN_DIR, WAN_HOP, Vpnctl, addresses_of, error,
                          mutation, openvpn_server_text, our_routes, start_openvpn, vpnctl_path, cat, journal, unit_words)

pytestmark = pytest.mark.skipif(not os.access(OPENVPN, os.X_OK), reason="Debian's openvpn is not installed")

ACCOUNT = ("alice", "s3cret-of-alice")
# Endpoint host: its address, its server's pool and the network it pushes
# (first three octets), each server's own so that two uplinks never share one.
ENDPOINTS = {"up1": (UP1, "10.60.0", "10.61.0"), "up2": (UP2, "10.64.0", "10.65.0")}
PROVIDERS = VPN_DIR + "/client-providers"
SERVER_SECRETS = VPN_DIR + "/server-secrets"


@pytest.fixture(scope="module")
def vpnctl_binary():
    return vpnctl_path()


@pytest.fixture
def ctl(vpnctl_binary, sandbox):
    return Vpnctl(sandbox, vpnctl_binary)


@pytest.fixture(scope="module")
def pki(tmp_path_factory):
    return PKI(tmp_path_factory.mktemp("pki")).issue("server", "serverAuth").issue("client", "clientAuth")


def endpoint_server(box, pki, tmp_path, host, tls_crypt=False):
    """The endpoint host's OpenVPN server, which takes ACCOUNT, and an
    address on its pushed network behind it."""
    _, pool, pushed = ENDPOINTS[host]
    conf = tmp_path / f"server-{host}.conf"
    conf.write_text(openvpn_server_text(pki, pool, pushed, tls_crypt))
    box.knob("openvpn-users", host, f"{ACCOUNT[0]}:{ACCOUNT[1]}")
    start_openvpn(box, host, conf, check_users=True)
    box.run("ip", "address", "add", f"{pushed}.1/32", "dev", "lo", host=host)


def blocks(pki):
    return (f"<ca>\n{pki.text('ca.crt')}</ca>\n<cert>\n{pki.text('client.crt')}</cert>\n"
            f"<key>\n{pki.text('client.key')}</key>\n")


def inline_client(pki, address):
    """A provider's profile with its keys inline and the lines a gateway
    uplink must not keep: its own device, metric, a refusal of pushed
    routes and a default route."""
    return (f"client\ndev tun0\nproto udp\nremote {address} 1194\nnobind\nremote-cert-tls server\n"
            "auth-user-pass\nredirect-gateway def1\nroute-metric 100\nroute-nopull\nverb 3\n" + blocks(pki))


def attached_client(address):
    """A profile that names its key files, as one unpacked from an archive."""
    return (f"client\ndev tun\nproto udp\nremote {address} 1194\nremote-cert-tls server\nauth-user-pass\n"
            "ca \"/home/user/keys/ca.crt\"\ncert client.crt\nkey 'client.key'\ntls-crypt tc.key\nverb 3\n")


def attachments(pki):
    # ca.crt comes by its base name only.
    return {"keys/ca.crt": pki.text("ca.crt"), "client.crt": pki.text("client.crt"),
            "client.key": pki.text("client.key"), "tc.key": pki.text("tc.key")}


def openvpn_body(name, config_text, **extra):
    return {"name": name, "transport": "openvpn", "method": "text", "config_text": config_text,
            "manual": {"username": ACCOUNT[0], "password": ACCOUNT[1]}, **extra}


def ppp_body(name, transport, endpoint, **extra):
    manual = {"endpoint": endpoint, "username": f"user-{name}", "password": f"pw-{name}", **extra}
    if transport == "l2tp":
        manual.setdefault("preshared_key", f"psk-{name}")
    return {"name": name, "transport": transport, "method": "manual", "manual": manual}


def created(name, transport):
    return {"state": "created", "name": name, "transport": transport, "active": False, "autostart": False}


def ppp_unit(transport, name):
    return f"velmor-{transport}-client@{name}.service"








def subprocess_run(args):
    r = subprocess.run(args, capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, (args, r.stderr)
    return r.stdout


# --- OpenVPN uplinks --------------------------------------------------------

OPENVPN_CASES = [
    # name, endpoint host, tls-crypt, extra request keys
    ("ovin", "up1", False, lambda pki, address: {"config_text": inline_client(pki, address)}),
    ("ovat", "up2", True,
     lambda pki, address: {"config_text": attached_client(address), "attachments": attachments(pki)}),
]


@pytest.mark.parametrize("name,host,tls_crypt,make", OPENVPN_CASES, ids=[c[0] for c in OPENVPN_CASES])
def test_openvpn_uplink_runs_on_its_own_device_and_routes(ctl, sandbox, pki, tmp_path, name, host, tls_crypt,
                                                          make):
    address, pool, pushed = ENDPOINTS[host]
    endpoint_server(sandbox, pki, tmp_path, host, tls_crypt)
    body = openvpn_body(name, **make(pki, address))
    if "attachments" in body:
        # Without the files it names, the profile cannot start.
        bare = {k: v for k, v in body.items() if k != "attachments"}
        assert ctl.call("create", bare) == (1, error("VPN_REQUIRED_INPUT_MISSING"))
    assert ctl.ok("create", body) == created(name, "openvpn")

    provider = cat(sandbox, f"/etc/openvpn/client/{name}.conf")
    lines = provider.splitlines()
    assert lines[-4:] == [f"dev {name}", "dev-type tun", "route-metric 250", 'pull-filter ignore "redirect-gateway"']
    for dropped in ("dev tun", "dev tun0", "redirect-gateway def1", "route-metric 100", "route-nopull"):
        assert dropped not in lines, dropped
    tags = ["ca", "cert", "key"] + (["tls-crypt"] if tls_crypt else [])
    for tag in tags:
        assert lines.count(f"<{tag}>") == 1 and lines.count(f"</{tag}>") == 1, tag
    assert not [line for line in lines if line.split()[:1] in ([t] for t in tags)], "a key file left by name"
    assert pki.text("client.key").strip() in provider
    auth = f"{VPN_DIR}/tunnels/openvpn--{name}.json.auth"
    assert f"auth-user-pass {auth}" in lines
    assert cat(sandbox, auth) == f"{ACCOUNT[0]}\n{ACCOUNT[1]}\n"
    assert sandbox.run("stat", "-c", "%a", auth).stdout.strip() == "600"

    started = int(time.time())
    assert ctl.toggle(name, "openvpn", True) == (0, mutation("enabled", name, "openvpn", True))
    unit = f"openvpn-client@{name}.service"
    assert unit_words(sandbox, unit) == ("active", "enabled")
    mine = addresses_of(sandbox, name)
    assert len(mine) == 1 and mine[0].startswith(f"{pool}.") and mine[0].endswith("/24"), mine
    assert "Initialization Sequence Completed" in journal(sandbox, unit, started - 1)
    # The server's own tunnel address through the device, and the host on
    # the pushed network through the pushed route.
    sandbox.run("ping", "-c", "1", "-W", "5", "-I", name, f"{pool}.1")
    sandbox.run("ping", "-c", "1", "-W", "5", f"{pushed}.1")
    assert [(r["dev"], r.get("metric")) for r in sandbox.routes(f"{pushed}.0/24")] == [(name, 250)]
    through = {r["dst"] for r in sandbox.routes() if r.get("dev") == name}
    assert through == {f"{pool}.0/24", f"{pushed}.0/24"}, "the pushed default route was taken"
    assert our_routes(sandbox.routes()) == {(address, WAN_HOP, "wan0")}

    details = ctl.ok("details", {"name": name, "transport": "openvpn"})
    assert (details["active"], details["autostart"], details["endpoint"]) == (True, True, f"{address}:1194")
    assert "last_error" not in details
    assert "********" in details["masked_config"]
    assert pki.text("client.key").strip() not in details["masked_config"]

    assert ctl.toggle(name, "openvpn", False) == (0, mutation("disabled", name, "openvpn", False))
    assert unit_words(sandbox, unit) == ("inactive", "disabled")
    assert addresses_of(sandbox, name) is None
    assert sandbox.routes(f"{pushed}.0/24") == [] and our_routes(sandbox.routes()) == set()


def test_refused_credentials_fail_the_start_and_are_remembered(ctl, sandbox, pki, tmp_path):
    name, unit = "ovno", "openvpn-client@ovno.service"
    endpoint_server(sandbox, pki, tmp_path, "up1")
    assert ctl.ok("create", openvpn_body(name, inline_client(pki, UP1))) == created(name, "openvpn")
    sandbox.knob("openvpn-refuse-credentials", "up1", "on")
    started = int(time.time())
    assert ctl.toggle(name, "openvpn", True, timeout=5) == (1, error("VPN_AUTHENTICATION_FAILED"))
    # openvpn's own words, which the manager classified.
    assert "AUTH_FAILED" in journal(sandbox, unit, started - 1)
    details = ctl.ok("details", {"name": name, "transport": "openvpn"})
    assert details["last_error"] == "VPN_AUTHENTICATION_FAILED" and details["last_error_at"].endswith("Z")
    assert (details["active"], details["autostart"]) == (False, False)
    assert unit_words(sandbox, unit) == ("inactive", "disabled")
    assert addresses_of(sandbox, name) is None
    assert our_routes(sandbox.routes()) == set(), "the failed start left its endpoint route"

    # The same credentials taken again: the next start clears the failure.
    sandbox.knob("openvpn-refuse-credentials", "up1", "off")
    assert ctl.toggle(name, "openvpn", True) == (0, mutation("enabled", name, "openvpn", True))
    details = ctl.ok("details", {"name": name, "transport": "openvpn"})
    assert "last_error" not in details and "last_error_at" not in details


# --- PPP uplinks ------------------------------------------------------------

def ppp_state(box, names):
    """Everything an L2TP enable could change: the uplinks' files, their
    units, the router's interfaces and routes."""
    files = {}
    for transport, name in names:
        for path in (f"{VPN_DIR}/tunnels/{transport}--{name}.json", f"{PROVIDERS}/{transport}/{name}.conf"):
            files[path] = cat(box, path)
    units = {ppp_unit(t, n): box.unit(ppp_unit(t, n)) for t, n in names}
    return files, units, box.run("ip", "-j", "address").stdout, box.routes()


def test_pptp_and_l2tp_uplinks_come_up_and_one_l2tp_runs_at_a_time(ctl, sandbox):
    assert ctl.ok("create", ppp_body("pp1", "pptp", f"{UP2}:1723", routes=["10.70.0.0/24"])) == \
        created("pp1", "pptp")
    provider = json.loads(cat(sandbox, f"{PROVIDERS}/pptp/pp1.conf"))
    assert {k: provider[k] for k in ("endpoint", "username", "password", "routes")} == \
        {"endpoint": f"{UP2}:1723", "username": "user-pp1", "password": "pw-pp1", "routes": ["10.70.0.0/24"]}
    assert "preshared_key" not in provider

    assert ctl.toggle("pp1", "pptp", True) == (0, mutation("enabled", "pp1", "pptp", True))
    assert unit_words(sandbox, ppp_unit("pptp", "pp1")) == ("active", "enabled")
    assert addresses_of(sandbox, "pp1") == ["10.62.0.2/32"]
    assert our_routes(sandbox.routes()) == {(UP2, WAN_HOP, "wan0"), ("10.70.0.0/24", None, "pp1")}
    # The far end is the endpoint host's: what goes in arrives there.
    traffic = [SIMROUTER, "traffic", str(sandbox.dir)]
    subprocess_run([*traffic, "--reset", "up2"])
    sandbox.run("ping", "-c", "2", "-i", "0.2", "-W", "5", "10.62.0.1")
    seen = json.loads(subprocess_run([*traffic, "up2"]))["up2"]
    assert sum(r["packets"] for r in seen if (r["iface"], r["proto"], r["dst"]) == ("pp1", "icmp", "10.62.0.1")) == 2
    assert "CHAP authentication succeeded" in journal(sandbox, ppp_unit("pptp", "pp1"))
    assert ctl.toggle("pp1", "pptp", False) == (0, mutation("disabled", "pp1", "pptp", False))
    assert addresses_of(sandbox, "pp1") is None and our_routes(sandbox.routes()) == set()

    assert ctl.ok("create", ppp_body("l2a", "l2tp", f"{UP2}:1701")) == created("l2a", "l2tp")
    assert json.loads(cat(sandbox, f"{PROVIDERS}/l2tp/l2a.conf"))["preshared_key"] == "psk-l2a"
    assert ctl.toggle("l2a", "l2tp", True) == (0, mutation("enabled", "l2a", "l2tp", True))
    assert addresses_of(sandbox, "l2a") == ["10.62.0.2/32"]
    sandbox.run("ping", "-c", "1", "-W", "5", "10.62.0.1")

    # A second L2TP uplink, to another endpoint: refused before anything changes.
    assert ctl.ok("create", ppp_body("l2b", "l2tp", f"{UP1}:1701")) == created("l2b", "l2tp")
    before = ppp_state(sandbox, [("l2tp", "l2a"), ("l2tp", "l2b")])
    assert ctl.toggle("l2b", "l2tp", True) == (1, error("VPN_L2TP_INSTANCE_CONFLICT"))
    assert ppp_state(sandbox, [("l2tp", "l2a"), ("l2tp", "l2b")]) == before

    rows = ctl.tunnels()
    summary = {key: (r["managed"], r["active"], r["autostart"], r["endpoint"]) for key, r in rows.items()}
    assert summary == {("pptp", "pp1"): (True, False, False, f"{UP2}:1723"),
                       ("l2tp", "l2a"): (True, True, True, f"{UP2}:1701"),
                       ("l2tp", "l2b"): (True, False, False, f"{UP1}:1701")}
    assert rows[("pptp", "pp1")]["allowed_ips"] == ["10.70.0.0/24"]


PPP_FAILURES = [
    # knob, transport, what the journal says, the code it is classified as
    ("auth", "l2tp", "MS-CHAP authentication failed", "VPN_AUTHENTICATION_FAILED"),
    ("unreachable", "pptp", "connect: No route to host", "VPN_ENDPOINT_UNREACHABLE"),
    ("timeout", "pptp", "LCP: timeout sending Config-Requests", "VPN_ENDPOINT_TIMEOUT"),
]


@pytest.mark.parametrize("knob,transport,said,code", PPP_FAILURES, ids=[c[0] for c in PPP_FAILURES])
def test_ppp_start_failures_are_classified_from_the_journal(ctl, sandbox, knob, transport, said, code):
    name, port = "fail", "1701" if transport == "l2tp" else "1723"
    unit = ppp_unit(transport, name)
    assert ctl.ok("create", ppp_body(name, transport, f"{UP2}:{port}")) == created(name, transport)
    sandbox.knob("ppp-fail", unit, knob)
    assert ctl.toggle(name, transport, True, timeout=3) == (1, error(code))
    text = journal(sandbox, unit)
    assert said in text and f"pw-{name}" not in text
    assert ctl.ok("details", {"name": name, "transport": transport})["last_error"] == code
    assert unit_words(sandbox, unit) == ("inactive", "disabled")
    assert addresses_of(sandbox, name) is None and our_routes(sandbox.routes()) == set()


# The daemon's failover loop runs a pass every this many seconds.
FAILOVER_PERIOD = 10


# --- the inventory and the daemon beside it ---------------------------------

def test_inventory_and_status_show_dialled_tunnels_and_an_unsafe_file(ctl, sandbox, pki, tmp_path, gatewayd):
    endpoint_server(sandbox, pki, tmp_path, "up1")
    ctl.ok("create", openvpn_body("ovin", inline_client(pki, UP1)))
    assert ctl.toggle("ovin", "openvpn", True)[0] == 0
    ctl.ok("create", ppp_body("l2s", "l2tp", f"{UP2}:1701"))
    assert ctl.toggle("l2s", "l2tp", True)[0] == 0
    ctl.ok("create", ppp_body("pps", "pptp", f"{UP2}:1723"))
    # A file of the router's own that runs a script of its own: listed, never startable.
    sandbox.write("/etc/openvpn/client/legacy.conf",
                  f"client\ndev tun\nremote {UP1} 1194\nup /etc/openvpn/legacy-up.sh\n" + blocks(pki))

    rows = ctl.tunnels()
    legacy = rows[("openvpn", "legacy")]
    assert (legacy["managed"], legacy["active"], legacy["can_enable"], legacy["enable_blocker"]) == \
        (False, False, False, "VPN_CONFIG_UNSAFE")
    expected = {("openvpn", "ovin"): (True, True, True), ("l2tp", "l2s"): (True, True, True),
                ("pptp", "pps"): (False, False, True)}
    assert {key: (rows[key]["active"], rows[key]["autostart"], rows[key]["can_enable"]) for key in expected} == \
        expected
    assert all(rows[key]["managed"] for key in expected)

    ovin = addresses_of(sandbox, "ovin")
    daemon = SandboxDaemon(sandbox, gatewayd, env=UPLINK_ENV).wait_ready()
    try:
        status, reply = api(daemon.socket, "/v1/status", method="GET")
        assert status == 200, reply
        # The status's uplinks are the AmneziaWG ones; the dialled tunnels
        # show as the router's interfaces.
        assert reply["uplinks"] == [] and reply["uplink_health"] == {}
        interfaces = {i["name"]: i for i in reply["interfaces"]}
        assert set(ovin) <= set(interfaces["ovin"]["addresses"]) and interfaces["ovin"]["up"]
        assert interfaces["l2s"]["addresses"] == ["10.62.0.2/32"] and interfaces["l2s"]["up"]
        assert not interfaces["ovin"]["tunnel"] and not interfaces["l2s"]["tunnel"]
        assert "pps" not in interfaces
        # A failover pass reads the same view of the router; its only word
        # is in the journal when it fails. One pass runs per period.
        time.sleep(FAILOVER_PERIOD + 1)
    finally:
        _, err = daemon.stop()
    assert "failover reconciliation failed" not in err, err
    # The daemon's start found them as recorded and left them running.
    assert unit_words(sandbox, "openvpn-client@ovin.service") == ("active", "enabled")
    assert addresses_of(sandbox, "ovin") == ovin and addresses_of(sandbox, "l2s") == ["10.62.0.2/32"]


# --- the simulated router under them ----------------------------------------

STAND_INS = ["/usr/sbin/pppd", "/usr/sbin/pptp", "/usr/sbin/xl2tpd", "/usr/sbin/ipsec", "/usr/sbin/pptpd",
             "/usr/local/libexec/velmor-vpn-client-provider"]


def test_ppp_programs_and_units_exist_only_inside_the_sandbox(sandbox):
    stand_in = (REPO / "tools/simrouter/stand-in").read_text()
    for path in STAND_INS:
        assert cat(sandbox, path) == stand_in, path
        assert sandbox.run(path).returncode == 0
        assert not os.path.exists(path) or open(path).read() != stand_in, f"{path} written on the machine"
    units = sandbox.run("ls", "/usr/lib/systemd/system").stdout.split()
    for template in ("openvpn-client@", "openvpn-server@", "velmor-pptp-client@", "velmor-l2tp-client@",
                     "velmor-pptp-server@", "velmor-l2tp-server@"):
        assert f"{template}.service" in units
    # The router's OpenVPN directories start empty, whatever the machine has.
    assert sandbox.run("ls", "-A", "/etc/openvpn/client", "/etc/openvpn/server").stdout.split() == \
        ["/etc/openvpn/client:", "/etc/openvpn/server:"]


def test_journal_gives_each_units_lines_since_a_time_and_the_knobs_after(sandbox):
    unit = "velmor-pptp-client@jr.service"
    sandbox.run("systemctl", "start", unit)  # no provider file yet
    middle = time.time()
    sandbox.run("mkdir", "-p", f"{PROVIDERS}/pptp")
    sandbox.write(f"{PROVIDERS}/pptp/jr.conf", json.dumps({"endpoint": f"{UP2}:1723", "username": "u",
                                                           "password": "p", "mtu": 1400}))
    sandbox.run("systemctl", "start", unit)
    sandbox.knob("journal", unit, "set by a knob")

    everything = journal(sandbox, unit).splitlines()
    assert everything[-1] == "set by a knob"
    assert sum("no such file" in line for line in everything) == 1
    assert sum("unknown keys mtu" in line for line in everything) == 1
    later = journal(sandbox, unit, f"{middle:.6f}").splitlines()
    assert not any("no such file" in line for line in later) and any("unknown keys mtu" in line for line in later)
    assert journal(sandbox, unit, int(time.time()) + 100).splitlines() == ["set by a knob"]
    last = sandbox.run("journalctl", "-u", unit, "-n", "2", "-o", "cat").stdout.splitlines()
    assert last == everything[-2:]
    assert journal(sandbox, "velmor-pptp-client@other.service") == ""


GOOD = {"endpoint": f"{UP2}:1723", "username": "u", "password": "pw-secret", "routes": [], "dns": None}
BAD_PROVIDERS = [
    # provider file (None: none), its mode, what the journal says
    (None, 0o600, "no such file"),
    ({**GOOD, "password": " "}, 0o600, "password missing or empty"),
    ({**GOOD, "extra": 1}, 0o600, "unknown keys extra"),
    ({**GOOD, "endpoint": f"{UP2}:1701"}, 0o600, "endpoint port 1701 is not pptp's 1723"),
    ({**GOOD, "routes": "10.70.0.0/24"}, 0o600, "routes is not a list of strings"),
    (GOOD, 0o620, "only root may change"),
    ("endpoint = x", 0o600, "not JSON"),
    ({**GOOD, "endpoint": "198.51.100.99:1723"}, 0o600, "connect: No route to host"),
    ({**GOOD, "endpoint": "vpn.example.test:1723"}, 0o600, "Unknown host"),
]


def test_ppp_uplink_units_refuse_what_cannot_dial_and_bring_up_the_rest(sandbox):
    sandbox.run("mkdir", "-p", f"{PROVIDERS}/pptp", f"{PROVIDERS}/l2tp")
    for i, (content, mode, said) in enumerate(BAD_PROVIDERS):
        name, unit = f"bad{i}", ppp_unit("pptp", f"bad{i}")
        path = f"{PROVIDERS}/pptp/{name}.conf"
        if content is not None:
            sandbox.write(path, content if isinstance(content, str) else json.dumps(content))
            sandbox.run("chmod", oct(mode)[2:], path)
        # As pppd under systemd: the start succeeds, the unit fails after.
        assert sandbox.run("systemctl", "start", unit).returncode == 0, said
        assert unit_words(sandbox, unit)[0] == "failed", said
        text = journal(sandbox, unit)
        assert said in text, (said, text)
        assert "pw-secret" not in text
        assert addresses_of(sandbox, name) is None, said

    sandbox.write(f"{PROVIDERS}/pptp/good.conf", json.dumps(GOOD))
    sandbox.write(f"{PROVIDERS}/l2tp/good2.conf", json.dumps({**GOOD, "endpoint": f"{UP1}:1701",
                                                              "preshared_key": "k"}))
    sandbox.run("systemctl", "start", ppp_unit("pptp", "good"))
    sandbox.run("systemctl", "start", ppp_unit("l2tp", "good2"))
    # Point-to-point addresses, the far end in the endpoint's host; each
    # running uplink gets a network of its own.
    assert (addresses_of(sandbox, "good"), addresses_of(sandbox, "good", "up2")) == (["10.62.0.2/32"], ["10.62.0.1/32"])
    assert (addresses_of(sandbox, "good2"), addresses_of(sandbox, "good2", "up1")) == (["10.62.1.2/32"], ["10.62.1.1/32"])
    sandbox.run("ping", "-c", "1", "-W", "5", "10.62.1.1")
    sandbox.run("systemctl", "stop", ppp_unit("pptp", "good"))
    assert unit_words(sandbox, ppp_unit("pptp", "good"))[0] == "inactive"
    assert addresses_of(sandbox, "good") is None and addresses_of(sandbox, "good", "up2") is None
    assert unit_words(sandbox, ppp_unit("l2tp", "good2"))[0] == "active"
    # A failure knob holds until it is cleared.
    sandbox.knob("ppp-fail", ppp_unit("pptp", "good"), "timeout")
    sandbox.run("systemctl", "start", ppp_unit("pptp", "good"))
    assert unit_words(sandbox, ppp_unit("pptp", "good"))[0] == "failed"
    sandbox.knob("ppp-fail", ppp_unit("pptp", "good"), "none")
    sandbox.run("systemctl", "start", ppp_unit("pptp", "good"))
    assert addresses_of(sandbox, "good") == ["10.62.0.2/32"]


def listening(box, flag):
    """The local ports `ss -H FLAG` lists in the router."""
    out = box.run("ss", "-H", flag).stdout
    return {int(line.split()[3].rsplit(":", 1)[1]) for line in out.splitlines() if len(line.split()) >= 4}


SERVER_PORTS = [
    # transport, ss flag, ports held while the unit runs
    ("pptp", "-ltn", {1723}),
    ("l2tp", "-lun", {500, 4500, 1701}),
]


@pytest.mark.parametrize("transport,flag,ports", SERVER_PORTS, ids=[c[0] for c in SERVER_PORTS])
def test_ppp_server_units_need_their_files_and_hold_their_ports(sandbox, transport, flag, ports):
    unit = f"velmor-{transport}-server@srv.service"
    provider = f"{SERVER_SECRETS}/{transport}--srv/provider"
    sandbox.run("mkdir", "-p", provider)
    sandbox.write(f"{provider}/chap-secrets", "")
    r = sandbox.run("systemctl", "start", unit, check=False)
    assert r.returncode == 1 and "ppp-options missing" in r.stderr
    assert unit_words(sandbox, unit)[0] == "failed"
    assert not ports & listening(sandbox, flag)

    sandbox.write(f"{provider}/ppp-options", "auth\n")
    sandbox.run("systemctl", "start", unit)
    assert unit_words(sandbox, unit)[0] == "active"
    assert ports <= listening(sandbox, flag)
    sandbox.run("systemctl", "stop", unit)
    assert unit_words(sandbox, unit)[0] == "inactive"
    assert not ports & listening(sandbox, flag)


def client_profile(pki, name, address, auth):
    return (f"client\ndev {name}\ndev-type tun\nproto udp\nremote {address} 1194\nnobind\nremote-cert-tls server\n"
            f"auth-user-pass {auth}\nverb 3\n" + blocks(pki))


def router_pid_namespace(box, pid):
    return os.stat(f"/proc/{pid}/ns/net").st_ino == os.stat(f"/run/netns/{box.netns()}").st_ino


def test_openvpn_units_run_the_real_openvpn_until_stopped(sandbox, pki, tmp_path):
    endpoint_server(sandbox, pki, tmp_path, "up1")
    unit, record_path = "openvpn-client@u1.service", sandbox.dir / "state/running/openvpn-client@u1.service.json"
    sandbox.write("/etc/openvpn/client/u1.auth", f"{ACCOUNT[0]}\n{ACCOUNT[1]}\n")
    sandbox.write("/etc/openvpn/client/u1.conf", client_profile(pki, "u1", UP1, "/etc/openvpn/client/u1.auth"))
    sandbox.run("systemctl", "start", unit)
    wait_for(lambda: addresses_of(sandbox, "u1"), timeout=15, what="the tunnel's address")
    pid = json.loads(record_path.read_text())["daemon"]["pid"]
    assert open(f"/proc/{pid}/cmdline").read().split("\0")[:5] == \
        [OPENVPN, "--suppress-timestamps", "--nobind", "--config", "/etc/openvpn/client/u1.conf"]
    assert os.readlink(f"/proc/{pid}/cwd") == "/etc/openvpn/client" and router_pid_namespace(sandbox, pid)
    assert unit_words(sandbox, unit)[0] == "active"

    # A process that dies leaves a failed unit, which a restart runs again.
    os.kill(pid, signal.SIGKILL)
    wait_for(lambda: unit_words(sandbox, unit)[0] == "failed", timeout=10, what="the failed unit")
    wait_for(lambda: "Failed with result 'signal'." in journal(sandbox, unit), timeout=5, what="systemd's line")
    sandbox.run("systemctl", "restart", unit)
    again = json.loads(record_path.read_text())["daemon"]["pid"]
    assert again != pid and unit_words(sandbox, unit)[0] == "active"
    wait_for(lambda: addresses_of(sandbox, "u1"), timeout=15, what="the tunnel's address again")

    sandbox.run("systemctl", "stop", unit)
    assert unit_words(sandbox, unit)[0] == "inactive" and not record_path.exists()
    assert not os.path.exists(f"/proc/{again}/cmdline") or open(f"/proc/{again}/stat").read().split()[2] == "Z"
    assert addresses_of(sandbox, "u1") is None
    assert "Deactivated successfully." in journal(sandbox, unit)

    # A server unit in the router listens where its file says; `down` ends
    # whatever still runs.
    server = openvpn_server_text(pki, "10.66.0", "10.67.0").replace("port 1194", "port 1195").replace(
        "dev ovpn-srv", "dev s1")
    sandbox.write("/etc/openvpn/server/s1.conf", server)
    sandbox.run("systemctl", "start", "openvpn-server@s1.service")
    wait_for(lambda: 1195 in listening(sandbox, "-lun"), timeout=15, what="the server's port")
    wait_for(lambda: addresses_of(sandbox, "s1") == ["10.66.0.1/24"], timeout=15, what="the server's device")
    sandbox.run("systemctl", "start", unit)
    pids = [json.loads((sandbox.dir / f"state/running/{u}.json").read_text())["daemon"]["pid"]
            for u in (unit, "openvpn-server@s1.service")]
    sandbox.down()
    for p in pids:
        assert not os.path.exists(f"/proc/{p}/stat") or open(f"/proc/{p}/stat").read().split()[2] == "Z"


def test_far_host_runs_an_openvpn_client_checked_by_the_endpoint(sandbox, pki, tmp_path):
    endpoint_server(sandbox, pki, tmp_path, "up1")
    wrong, right = tmp_path / "wrong.auth", tmp_path / "right.auth"
    wrong.write_text(f"{ACCOUNT[0]}\nnot-the-password\n")
    right.write_text(f"{ACCOUNT[0]}\n{ACCOUNT[1]}\n")
    for auth in (wrong, right):
        (tmp_path / f"far-{auth.stem}.conf").write_text(client_profile(pki, "farvpn", UP1, auth))
    r = subprocess.run([SIMROUTER, "openvpn", str(sandbox.dir), "far", "start", str(tmp_path / "far-wrong.conf")],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 1 and "AUTH_FAILED" in r.stderr, r.stderr
    start_openvpn(sandbox, "far", tmp_path / "far-right.conf")
    sandbox.run("ping", "-c", "1", "-W", "5", "10.60.0.1", host="far")
    subprocess_run([SIMROUTER, "openvpn", str(sandbox.dir), "far", "stop"])
    assert addresses_of(sandbox, "farvpn", "far") is None
