"""Servers through the control socket of the real daemon in the simulated
router: units and listening ports, a routing table and source rule per
server, both firewall tables, and packets sent by issued clients, which
leave only through their server's uplink."""

import base64
import hashlib
import json
import re
import signal
import subprocess
import tempfile
import zlib

import pytest

from conftest import SIMROUTER, SandboxDaemon
from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway)

SERVER_ENV = {**UPLINK_ENV, "VELMOR_NETWORK_APPLY": "1"}
LAN_HOST = "192.168.10.100"
# Beyond an uplink: only an uplink's endpoint host ever sees it.
FAR_ADDRESS = "192.0.2.77"


@pytest.fixture
def sgw(sandbox, gatewayd):
    d = SandboxDaemon(sandbox, gatewayd, env=SERVER_ENV)
    try:
        yield Gateway(d.wait_ready(), sandbox)
    finally:
        d.stop()


def route_priority(name):
    return 20000 + int.from_bytes(hashlib.sha256(name.encode()).digest()[:2], "big") % 10000


def server_body(name, transport, port, third, egress, **extra):
    return {"name": name, "transport": transport, "listen_port": port, "server_address": f"10.{third}.0.1/24",
            "client_network": f"10.{third}.0.0/24", "published_endpoint": f"203.0.113.2:{port}",
            "egress_interface": egress, **extra}


def ok(gw, path, body=None, method="POST"):
    status, reply = gw.call(path, body, method)
    assert status == 200, (path, body, reply)
    return reply


def traffic(box, *hosts, reset=False):
    args = [SIMROUTER, "traffic", str(box.dir), *(["--reset"] if reset else []), *hosts]
    r = subprocess.run(args, capture_output=True, text=True, check=True)
    return json.loads(r.stdout) if not reset else None


def arrived(seen, host, dst):
    return sum(row["packets"] for row in seen.get(host, []) if row["dst"] == dst)


def send(box, server, source, destination, count=3):
    """Pings from an issued client; the answer does not matter, only where
    the packets arrive."""
    subprocess.run([SIMROUTER, "exec", str(box.dir), "--client", server, "--", "ping", "-n", "-q", "-c", str(count),
                    "-i", "0.2", "-W", "1", "-I", source, destination], capture_output=True, text=True, timeout=30)


def decode_link(link):
    """The share link read without the daemon's code: URL-safe Base64, the
    length in four bytes, zlib, JSON."""
    assert link.startswith("vpn://") and "=" not in link
    raw = base64.urlsafe_b64decode(link[6:] + "=" * (-len(link[6:]) % 4))
    text = zlib.decompress(raw[4:])
    assert int.from_bytes(raw[:4], "big") == len(text)
    return json.loads(text)


def qr_text(png_base64):
    with tempfile.NamedTemporaryFile(suffix=".png") as f:
        f.write(base64.b64decode(png_base64))
        f.flush()
        r = subprocess.run(["zbarimg", "--quiet", "--raw", "-Sbinary", f.name], capture_output=True, check=True)
    return r.stdout.decode()


def issue(gw, server, transport, client):
    ref = {"server_name": server, "transport": transport, "client_name": client}
    token = ok(gw, "/v1/clients/create", ref)["download_token"]
    exported = ok(gw, "/v1/clients/export", {"token": token})
    assert gw.call("/v1/clients/export", {"token": token}) == (404, error("VPN_CLIENT_EXPORT_NOT_FOUND"))
    config = exported["config"]
    assert sorted(exported) == ["config", "qr_png", "vpn_uri"]
    doc = decode_link(exported["vpn_uri"])
    awg = doc["containers"][0]["awg"]
    assert (doc["defaultContainer"], doc["hostName"]) == ("amnezia-awg", "203.0.113.2")
    assert awg["protocol_version"] == ("3" if transport == "amneziawgv3" else "2")
    assert json.loads(awg["last_config"])["config"] == config
    assert qr_text(exported["qr_png"]) == config
    return config, config_value(config, "Address").split("/")[0]


def uplinks(gw):
    gw.create("wa3", "amneziawgv3", awg3_text(endpoint=f"{UP1}:51820"))
    gw.enable("wa3", "amneziawgv3")
    gw.create("wa2", "amneziawg", awg2_text(endpoint=f"{UP2}:51820"))
    gw.enable("wa2", "amneziawg")


def kernel_rules(box, priority):
    rules = json.loads(box.run("ip", "-j", "-4", "rule", "show").stdout)
    return [r for r in rules if r["priority"] == priority]


def kernel_table(box, priority):
    return {(r["dst"], r.get("type", "unicast"), r.get("dev"), r.get("metric", 0), str(r.get("protocol")))
            for r in box.routes("table", str(priority))}


def test_servers_route_confine_and_fail_closed(sgw, sandbox):
    gw, box = sgw, sandbox
    uplinks(gw)
    assert ok(gw, "/v1/servers/create", server_body("cli", "amneziawgv3", 51830, 70, "wa3")) == \
        mutation("created", "cli", "amneziawgv3", False)
    corp = server_body("corp", "amneziawg", 51831, 71, "wa2", access_mode="corporate",
                       push_routes=["192.168.10.0/24"])
    assert ok(gw, "/v1/servers/create", corp) == mutation("created", "corp", "amneziawg", False)
    for name, transport in (("cli", "amneziawgv3"), ("corp", "amneziawg")):
        assert ok(gw, "/v1/servers/toggle", {"name": name, "enabled": True}) == \
            mutation("enabled", name, transport, True)
        assert box.run("systemctl", "is-active", unit_name(transport, name)).stdout == "active\n"

    listening = box.run("ss", "-H", "-lun").stdout
    assert re.search(r":51830\s", listening) and re.search(r":51831\s", listening), listening

    for name, third, egress, local in (("cli", 70, "wa3", []), ("corp", 71, "wa2", ["192.168.10.0/24",
                                                                                  "172.31.254.0/24"])):
        n = route_priority(name)
        rules = kernel_rules(box, n)
        assert len(rules) == 1 and rules[0]["src"] == f"10.{third}.0.0" and rules[0]["srclen"] == 24
        assert str(rules[0]["table"]) == str(n)
        assert kernel_table(box, n) == {("default", "unicast", egress, 0, "243"),
                                        ("default", "unreachable", None, 32767, "243")} | \
            {(net, "throw", None, 0, "243") for net in local}
    assert box.run("nft", "list", "table", "inet", "velmor_awg_gateway").returncode == 0
    vpn_table = box.run("nft", "list", "table", "inet", "velmor_vpn").stdout
    assert 'comment "velmor:amneziawgv3/cli:listen"' in vpn_table, vpn_table

    status = ok(gw, "/v1/status", method="GET")
    assert [s["name"] for s in status["servers"]] == ["cli", "corp"]
    assert all(s["active"] and s["autostart"] for s in status["servers"])
    assert status["uplink_health"] == {"wa2": "ready", "wa3": "ready"}
    assert status["routes"]["corp"]["local_networks"] == ["192.168.10.0/24", "172.31.254.0/24"]

    _, alice = issue(gw, "cli", "amneziawgv3", "alice")
    _, bob = issue(gw, "corp", "amneziawg", "bob")
    hosts = ("up1", "up2", "isp", "lan")

    # A client-mode client: out through its uplink, never the LAN or the WAN.
    traffic(box, *hosts, reset=True)
    send(box, "cli", alice, FAR_ADDRESS)
    send(box, "cli", alice, LAN_HOST)
    seen = traffic(box, *hosts)
    assert arrived(seen, "up1", FAR_ADDRESS) >= 3, seen
    assert arrived(seen, "lan", LAN_HOST) == 0, seen
    assert arrived(seen, "isp", FAR_ADDRESS) == 0 and arrived(seen, "up2", FAR_ADDRESS) == 0, seen

    # A corporate client reaches the approved network and nothing else.
    traffic(box, *hosts, reset=True)
    send(box, "corp", bob, LAN_HOST)
    send(box, "corp", bob, FAR_ADDRESS)
    seen = traffic(box, *hosts)
    assert arrived(seen, "lan", LAN_HOST) >= 3, seen
    assert all(arrived(seen, h, FAR_ADDRESS) == 0 for h in hosts), seen

    # The uplink goes down: the fail-closed route drops the clients' packets.
    box.run("systemctl", "stop", unit_name("amneziawgv3", "wa3"))
    traffic(box, *hosts, reset=True)
    send(box, "cli", alice, FAR_ADDRESS)
    seen = traffic(box, *hosts)
    assert all(arrived(seen, h, FAR_ADDRESS) == 0 for h in hosts), seen
    assert ("default", "unreachable", None, 32767, "243") in kernel_table(box, route_priority("cli"))


def test_clients_revoke_and_reload_repairs_routing(sgw, sandbox, gatewayd):
    gw, box = sgw, sandbox
    uplinks(gw)
    ok(gw, "/v1/servers/create", server_body("cli", "amneziawgv3", 51830, 70, "wa3"))
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})
    config, _ = issue(gw, "cli", "amneziawgv3", "alice")
    assert config_value(config, "PersistentKeepalive") == "25-35"
    provider = gw.provider("amneziawgv3", "cli")
    assert "# alice\n" in provider
    restarts = gw.unit("amneziawgv3", "cli")["restarts"]
    ref = {"server_name": "cli", "transport": "amneziawgv3", "client_name": "alice", "confirm": True}
    assert ok(gw, "/v1/clients/revoke", ref) == mutation("revoked", "alice", "amneziawgv3", True)
    assert "[Peer]" not in gw.provider("amneziawgv3", "cli")
    assert gw.unit("amneziawgv3", "cli")["restarts"] == restarts + 1
    assert ok(gw, "/v1/clients", {"name": "cli", "transport": "amneziawgv3"})["clients"] == []

    n = str(route_priority("cli"))
    good_rules, good_table = kernel_rules(box, int(n)), kernel_table(box, int(n))
    for breakage in (["ip", "-4", "rule", "del", "priority", n],
                     ["ip", "-4", "rule", "add", "priority", n, "from", "10.99.0.0/24", "lookup", n],
                     ["ip", "-4", "route", "flush", "table", n]):
        # The failover pass repairs routing too: the daemon is held still
        # while the breakage is made and seen, so that no pass mends it
        # first. Whichever then repairs it logs the repair once.
        gw.daemon.proc.send_signal(signal.SIGSTOP)
        try:
            box.run(*breakage)
            broken = (kernel_rules(box, int(n)), kernel_table(box, int(n)))
        finally:
            gw.daemon.proc.send_signal(signal.SIGCONT)
        assert broken != (good_rules, good_table)
        reload = box.run(gatewayd, "-reload", check=False)
        assert reload.returncode == 0, reload.stderr
        assert kernel_rules(box, int(n)) == good_rules
        assert kernel_table(box, int(n)) == good_table
    _, log = gw.daemon.stop()
    assert log.count("awg route repaired: server=cli") == 3, log
    assert log.count("awg gateway reload completed") == 3, log
