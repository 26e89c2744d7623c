"""Failover in the simulated router: a server leaves an uplink that stopped
handshaking for the other ready uplink, its clients' packets follow, and it
returns as soon as its own uplink is ready again; meanwhile the daemon keeps
answering, and a stop signal still ends it promptly."""

import time

from test_servers import (FAR_ADDRESS, arrived, issue, kernel_table, ok, route_priority, send, server_body,  # noqa: F401
                          sgw, traffic, uplinks)
from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway)

# The loop's period; a move needs three failed passes.
PERIOD = 10


def egress(gw):
    route = gw.state()["routes"]["cli"]
    return route["egress_interface"], route.get("preferred_egress_interface")


def wait_for_egress(gw, want, passes):
    """Polls the control socket while the loop runs: every answer must come
    quickly, and the move must happen within `passes` periods."""
    deadline = time.monotonic() + passes * PERIOD + 5
    while time.monotonic() < deadline:
        started = time.monotonic()
        status = ok(gw, "/v1/status", method="GET")
        assert time.monotonic() - started < PERIOD, "a control request waited for a whole period"
        if status["routes"]["cli"]["egress_interface"] == want:
            return status
        time.sleep(0.5)
    raise AssertionError(f"the server is still on {egress(gw)}, not {want}")


def where_packets_go(box, source, hosts):
    traffic(box, *hosts, reset=True)
    send(box, "cli", source, FAR_ADDRESS)
    return traffic(box, *hosts)


def test_a_server_follows_a_failing_uplink_and_returns(sgw, sandbox):
    gw, box = sgw, sandbox
    uplinks(gw)  # wa3 reaches up1, wa2 reaches up2; both ready
    ok(gw, "/v1/servers/create", server_body("cli", "amneziawgv3", 51830, 70, "wa3"))
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})
    _, alice = issue(gw, "cli", "amneziawgv3", "alice")
    hosts = ("up1", "up2", "isp", "lan")
    table = route_priority("cli")

    box.knob("handshake", "wa3", "400")
    status = wait_for_egress(gw, "wa2", passes=4)
    assert status["uplink_health"]["wa3"] == "degraded"
    assert egress(gw) == ("wa2", "wa3")
    assert ("default", "unicast", "wa2", 0, "243") in kernel_table(box, table)
    seen = where_packets_go(box, alice, hosts)
    assert arrived(seen, "up2", FAR_ADDRESS) >= 3, seen
    assert all(arrived(seen, h, FAR_ADDRESS) == 0 for h in ("up1", "isp", "lan")), seen

    box.knob("handshake", "wa3", "5")
    wait_for_egress(gw, "wa3", passes=1)
    assert egress(gw) == ("wa3", "wa3")
    assert ("default", "unicast", "wa3", 0, "243") in kernel_table(box, table)
    seen = where_packets_go(box, alice, hosts)
    assert arrived(seen, "up1", FAR_ADDRESS) >= 3, seen
    assert arrived(seen, "up2", FAR_ADDRESS) == 0, seen

    started = time.monotonic()
    code, log = gw.daemon.stop()
    assert code == 0 and time.monotonic() - started < 10, log
    assert "failover reconciliation failed" not in log, log
