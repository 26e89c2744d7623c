"""Access lists through the control socket of the real daemon in the
simulated router: names resolved at the sandbox's DNS host, the addresses
and networks in sets of the gateway table, an issued client's packets to
them dropped while others pass, the background refresh following a changed
record and keeping what a silent DNS host can no longer confirm, and a bad
line refused with its number."""

import re
import time

import pytest

from conftest import SandboxDaemon, wait_for
from test_servers import FAR_ADDRESS, SERVER_ENV, arrived, issue, ok, send, server_body, traffic
from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway)

ACCESS_FILE = f"{GATEWAY_DIR}/access-lists.json"
HOSTS = ("up1", "up2", "isp", "lan")


@pytest.fixture
def agw(sandbox, gatewayd):
    d = SandboxDaemon(sandbox, gatewayd, env=SERVER_ENV)
    gw = Gateway(d.wait_ready(), sandbox)
    try:
        yield gw
    finally:
        code, err = d.stop()
        # A DNS host that stops answering is no error worth a line.
        assert not re.search(r"access list (refresh|apply|state)", err), err


def save(gw, server, domains, cidrs):
    return gw.call("/v1/access-lists/save", {"server": server, "list": {"domains": domains, "cidrs": cidrs}})


def gateway_table(box):
    return box.run("nft", "list", "table", "inet", "velmor_awg_gateway").stdout


def resolved(gw, name):
    return ok(gw, "/v1/access-lists", method="GET").get("resolved", {}).get(name)


def dropped(box, client, *destinations):
    """Which destinations none of the client's pings reached, while one to
    the far host beyond the uplink did."""
    traffic(box, *HOSTS, reset=True)
    for d in (FAR_ADDRESS, *destinations):
        send(box, "cli", client, d, count=2)
    seen = traffic(box, *HOSTS)
    assert arrived(seen, "up1", FAR_ADDRESS) >= 2, seen
    return {d for d in destinations if all(arrived(seen, h, d) == 0 for h in HOSTS)}


def test_access_lists_resolve_block_refresh_and_refuse(agw, sandbox):
    gw, box = agw, sandbox
    gw.create("wa3", "amneziawgv3", awg3_text(endpoint=f"{UP1}:51820"))
    gw.enable("wa3", "amneziawgv3")
    ok(gw, "/v1/servers/create", server_body("cli", "amneziawgv3", 51830, 70, "wa3"))
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})
    _, alice = issue(gw, "cli", "amneziawgv3", "alice")

    # moving: one address for five minutes and one asked again after 30 s;
    # many: more addresses than a UDP reply holds, so the answer comes by TCP.
    with open(box.dir / "state" / "dns" / "zone.conf", "a") as f:
        f.write("host-record=moving.example.test,192.0.2.21,300\nhost-record=moving.example.test,192.0.2.25,30\n")
        f.writelines(f"host-record=many.example.test,198.18.0.{i},600\n" for i in range(1, 41))
    box.knob("dns", "other.example.test", "192.0.2.11")  # restarts the server with the lines above

    domains = "# blocked for everyone\nBlocked.Example.Test.\nmoving.example.test // changes\nmany.example.test\n"
    status, reply = save(gw, "", domains, "192.0.2.128/25\n")
    assert status == 200, reply
    assert reply["global"] == {"domains": domains, "cidrs": "192.0.2.128/25\n"}
    found = reply["resolved"]
    assert sorted(found) == ["blocked.example.test", "many.example.test", "moving.example.test"]
    assert sorted(found["blocked.example.test"]["addresses"]) == ["192.0.2.10", "2001:db8::10"]
    assert sorted(found["moving.example.test"]["addresses"]) == ["192.0.2.21", "192.0.2.25"]
    assert len(found["many.example.test"]["addresses"]) == 40
    assert not any(r["stale"] for r in found.values())
    assert gw.read_json(ACCESS_FILE) == reply

    status, reply = save(gw, "cli", "", "192.0.2.32/28\n")
    assert status == 200, reply
    table = gateway_table(box)
    for element in ("192.0.2.10", "2001:db8::10", "192.0.2.21", "198.18.0.40", "192.0.2.128/25", "192.0.2.32/28"):
        assert element in table, (element, table)
    assert 'comment "velmor:cli:acl-out"' in table and 'comment "velmor:cli:acl-return"' in table

    # The client's packets to a blocked name's address, a blocked network
    # and the server's own list die at the router; the far host still gets its own.
    assert dropped(box, alice, "192.0.2.10", "192.0.2.130", "192.0.2.40", "192.0.2.21") == \
        {"192.0.2.10", "192.0.2.130", "192.0.2.40", "192.0.2.21"}
    assert dropped(box, alice, "192.0.2.11") == set(), "a name nobody listed passes"

    # The record changes: the next refresh blocks the new address and keeps
    # the one dropped from the answers until its five minutes are up.
    before = resolved(gw, "moving.example.test")
    box.knob("dns", "moving.example.test", "192.0.2.25", "192.0.2.27", "ttl=30")
    wait_for(lambda: "192.0.2.27" in resolved(gw, "moving.example.test")["addresses"], timeout=70,
             what="the refresh of moving.example.test")
    after = resolved(gw, "moving.example.test")
    assert after["addresses"]["192.0.2.21"] == before["addresses"]["192.0.2.21"]
    assert after["updated_at"] > before["updated_at"] and not after["stale"]
    wait_for(lambda: "192.0.2.27" in gateway_table(box), timeout=10, what="the new address in the set")
    assert "192.0.2.21" in gateway_table(box)
    assert dropped(box, alice, "192.0.2.27", "192.0.2.21") == {"192.0.2.27", "192.0.2.21"}

    # The DNS host falls silent: names turn stale and stay blocked.
    box.knob("dns-silent", "1.1.1.1", "1.0.0.1")
    wait_for(lambda: resolved(gw, "moving.example.test")["stale"], timeout=90, what="a stale name")
    stale = resolved(gw, "moving.example.test")
    assert sorted(stale["addresses"]) == ["192.0.2.21", "192.0.2.25", "192.0.2.27"]
    assert stale["updated_at"] == after["updated_at"]
    table = gateway_table(box)
    assert all(a in table for a in ("192.0.2.21", "192.0.2.27", "192.0.2.10")), table
    assert dropped(box, alice, "192.0.2.10") == {"192.0.2.10"}
    box.knob("dns-silent", "none")

    # A bad line is answered with its number; nothing is written or applied.
    file_before, table_before = gw.read(ACCESS_FILE), gateway_table(box)
    bad = "a.example.test\n\n# note\nb.example.test\nc.example.test\nd.example.test\n10.0.0.1\n"
    assert save(gw, "", bad, "") == (400, {"error": {"code": "ACL_DOMAIN_LINE", "line": 7}})
    assert save(gw, "", "", "10.0.0.0/8\n10.0.0.0/33\n") == (400, {"error": {"code": "ACL_CIDR_LINE", "line": 2}})
    assert save(gw, "nosuch", "", "") == (400, error("ACL_SERVER_INVALID"))
    assert gw.read(ACCESS_FILE) == file_before
    assert gateway_table(box) == table_before


def test_access_lists_survive_a_restart(sandbox, gatewayd):
    d = SandboxDaemon(sandbox, gatewayd, env=SERVER_ENV)
    gw = Gateway(d.wait_ready(), sandbox)
    try:
        ok(gw, "/v1/servers/create", server_body("cli", "amneziawgv3", 51830, 70, "@system"))
        ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})
        status, reply = save(gw, "", "blocked.example.test\n", "192.0.2.128/25\n")
        assert status == 200, reply
    finally:
        d.stop()
    sandbox.run("nft", "delete", "table", "inet", "velmor_awg_gateway")
    d = SandboxDaemon(sandbox, gatewayd, env=SERVER_ENV)
    try:
        d.wait_ready()
        # Start-up puts the stored lists back into the kernel, resolved
        # addresses included, before the socket opens.
        table = gateway_table(sandbox)
        assert "192.0.2.10" in table and "192.0.2.128/25" in table, table
    finally:
        d.stop()
