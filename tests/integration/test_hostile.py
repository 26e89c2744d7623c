"""What a hostile user or a stranger's DNS server tried against the real
daemon in the simulated router, and what must hold afterwards: the state
files stay readable, the daemon answers and starts again, the router keeps
every interface it had, and a disable that could not finish its clean-up
says what happened and is finished by the next failover pass."""

import json
import re

import pytest

from conftest import DAEMON_LIMIT, SandboxDaemon, wait_for
from test_servers import SERVER_ENV, ok, server_body
from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway)

ACCESS_FILE = f"{GATEWAY_DIR}/access-lists.json"
STATE_LIMIT = 1048576
FLOOD_NAMES = [f"flood{i}.example.test" for i in range(14)]


class Router:
    """The daemon in a sandbox, restartable."""

    def __init__(self, box, binary):
        self.box, self.binary = box, binary
        self.daemon = None
        self.start()

    def start(self):
        self.daemon = SandboxDaemon(self.box, self.binary, env=SERVER_ENV).wait_ready()
        self.gw = Gateway(self.daemon, self.box)
        return self.gw

    def stop(self):
        return self.daemon.stop()

    def restart(self):
        code, err = self.stop()
        assert code == 0, err
        return self.start()


@pytest.fixture
def router(sandbox, gatewayd):
    r = Router(sandbox, gatewayd)
    try:
        yield r
    finally:
        r.stop()


def with_server(gw, name="cli", **extra):
    gw.create("wa3", "amneziawgv3", awg3_text(endpoint=f"{UP1}:51820"))
    gw.enable("wa3", "amneziawgv3")
    ok(gw, "/v1/servers/create", server_body(name, "amneziawgv3", 51830, 70, "wa3", **extra))


def readable(router):
    """Every state file reads back: status, the access lists and a reload
    answer, and the daemon starts again on what it wrote."""
    gw = router.gw
    for path in (f"{GATEWAY_DIR}/gateway.json", ACCESS_FILE):
        text = gw.read(path)
        assert text is None or len(text.encode()) <= STATE_LIMIT, (path, len(text.encode()))
    ok(gw, "/v1/status", method="GET")
    ok(gw, "/v1/access-lists", method="GET")
    ok(gw, "/v1/reload")
    gw = router.restart()
    ok(gw, "/v1/status", method="GET")
    return ok(gw, "/v1/access-lists", method="GET")


def flood(box, round_):
    """Every flood name answers 3000 addresses for a day, new ones each round."""
    zone = box.dir / "state" / "dns" / "zone.conf"
    kept = [line for line in zone.read_text().splitlines(True) if not line.startswith("host-record=flood")]
    for n, name in enumerate(FLOOD_NAMES):
        kept += [f"host-record={name},10.{n * 8 + round_}.{i // 256}.{i % 256},86400\n" for i in range(3000)]
    zone.write_text("".join(kept))
    box.knob("dns", "other.example.test", "192.0.2.11")  # restarts the DNS server with the lines above


def test_a_dns_server_answering_thousands_of_addresses_cannot_stop_the_gateway(router, sandbox):
    gw = router.gw
    with_server(gw)
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})
    domains = "".join(f"{name}\n" for name in FLOOD_NAMES)
    for round_ in (1, 2):
        flood(sandbox, round_)
        # A save resolves and writes thousands of answers: it may take the
        # daemon's whole request limit on a loaded machine.
        status, reply = gw.call("/v1/access-lists/save", {"server": "", "list": {"domains": domains, "cidrs": ""}},
                                timeout=DAEMON_LIMIT)
        assert status == 200, reply
        for n, name in enumerate(FLOOD_NAMES):
            addresses = reply["resolved"][name]["addresses"]
            assert len(addresses) == 64, (name, len(addresses))
            # What the name answers now is what is blocked first.
            assert all(a.startswith(f"10.{n * 8 + round_}.") for a in addresses), (name, sorted(addresses)[:3])
        assert gw.read_json(ACCESS_FILE) == reply
    table = sandbox.run("nft", "list", "table", "inet", "velmor_awg_gateway").stdout
    assert "10.2.0.0" in table and "10.1.0.0" not in table, "the older day-long answers gave way"
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": False})
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})
    assert sorted(readable(router)["resolved"]) == sorted(FLOOD_NAMES)


def test_oversized_server_requests_are_refused_and_the_state_stays_readable(router):
    gw = router.gw
    with_server(gw)
    before = gw.read(f"{GATEWAY_DIR}/gateway.json")
    routes = [f"10.{i // 65536}.{i // 256 % 256}.{i % 256}/32" for i in range(50000)]
    for count in (50000, 257):
        body = server_body("corp", "amneziawgv3", 51831, 71, "wa3", access_mode="corporate",
                           push_routes=routes[:count])
        assert gw.call("/v1/servers/create", body) == (400, error("AWG_GATEWAY_PUSH_ROUTE_INVALID")), count
        assert gw.read(f"{GATEWAY_DIR}/gateway.json") == before
    corp = server_body("corp", "amneziawgv3", 51831, 71, "wa3", access_mode="corporate", push_routes=routes[:256])
    ok(gw, "/v1/servers/create", corp)
    ok(gw, "/v1/servers/toggle", {"name": "corp", "enabled": True})
    assert gw.state()["routes"]["corp"]["push_routes"] == routes[:256]
    readable(router)


def test_names_of_the_router_and_of_other_tunnels_cannot_be_taken(router, sandbox):
    gw = router.gw
    with_server(gw)
    links = sandbox.run("ip", "-br", "link", "show").stdout
    tree = gw.tree()
    # The gateway's own record of a server answers 409; what the VPN layer
    # finds taken, 400, as every refusal of its create.
    taken = [("lan0", "amneziawgv3", 400), ("wan0", "amneziawgv3", 400), ("lo", "amneziawg", 400),
             ("wa3", "amneziawg", 400), ("cli", "amneziawg", 409)]
    for n, (name, transport, status) in enumerate(taken):
        body = server_body(name, transport, 51840 + n, 80 + n, "wa3")
        assert gw.call("/v1/servers/create", body) == (status, error("VPN_SERVER_EXISTS")), name
    for name in ("-h", "--all"):
        assert gw.call("/v1/servers/create", server_body(name, "amneziawgv3", 51850, 90, "wa3")) == \
            (400, error("VPN_INVALID_NAME")), name
    for name in ("lan0", "cli", "-h"):
        status, reply = gw.call("/v1/uplinks/create", text_input(name, "amneziawg", awg2_text(endpoint=f"{UP2}:51820")))
        assert status == 400 and reply["error"]["code"] in ("VPN_TUNNEL_EXISTS", "VPN_INVALID_NAME"), (name, reply)
    assert sandbox.run("ip", "-br", "link", "show").stdout == links
    assert gw.tree() == tree
    assert "192.168.10.1/24" in sandbox.run("ip", "-br", "address", "show", "dev", "lan0").stdout
    assert "203.0.113.2/24" in sandbox.run("ip", "-br", "address", "show", "dev", "wan0").stdout
    readable(router)


def test_a_disable_whose_firewall_rebuild_fails_stands_and_the_next_pass_finishes_it(router, sandbox):
    gw = router.gw
    with_server(gw)
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})

    def table():
        return sandbox.run("nft", "list", "table", "inet", "velmor_awg_gateway").stdout

    assert 'comment "velmor:cli:' in table()
    sandbox.knob("fail-once", "nft", "--file", "/run/velmor-awg-gateway/isolation.nft")
    assert ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": False}) == \
        mutation("disabled", "cli", "amneziawgv3", False)
    assert sandbox.unit(unit_name("amneziawgv3", "cli"))["active"] != "active"
    record = gw.read_json(f"{VPN_DIR}/servers/amneziawgv3--cli.json")
    assert record["enabled"] is False
    wait_for(lambda: 'comment "velmor:cli:' not in table(), timeout=30, what="the pass removing the stale block")
    assert not [r for r in json.loads(sandbox.run("ip", "-j", "-4", "rule", "show").stdout)
                if r.get("src") == "10.70.0.0"]
    code, err = router.stop()
    assert code == 0 and re.search(r"awg server disabled, routing left to the next pass: AWG_GATEWAY_FIREWALL_FAILED",
                                   err), err
    assert "reconciliation failed" not in err, err
    router.start()
    readable(router)
