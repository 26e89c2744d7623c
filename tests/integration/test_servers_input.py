"""Bad server and client requests through the control socket of the real
daemon in the simulated router: each is refused with its code and status
and leaves the daemon's files and the router's units, rules, routes and
firewall as they were; state files edited by hand into an invalid form are
refused without bringing the daemon down; and a status request waits for a
slow change instead of answering beside it."""

import subprocess
import threading
import time

import pytest

from conftest import DAEMON_LIMIT
from test_servers import ok, route_priority, server_body, sgw  # noqa: F401 (fixture)
from uplink_world import *  # noqa: F401,F403 (configurations, the Gateway)

SECRETS_DIR = VPN_DIR + "/server-secrets"
# A UDP port that a program of the router's own holds open.
SYSTEM_PORT = 51899


def router_state(box):
    """Units, rules, routes of every table and the firewall without its
    counters, read from outside the sandbox where that is quicker."""
    netns = box.netns()

    def run(*args):
        return subprocess.run(args, capture_output=True, text=True, check=True).stdout

    units = {p.name: p.read_text() for p in sorted((box.dir / "state" / "units").glob("*.json"))}
    return {"units": units,
            "rules": run("ip", "-n", netns, "-j", "rule", "show"),
            "routes": run("ip", "-n", netns, "-j", "route", "show", "table", "all"),
            "routes6": run("ip", "-n", netns, "-j", "-6", "route", "show", "table", "all"),
            "nft": run("ip", "netns", "exec", netns, "nft", "-s", "list", "ruleset")}


@pytest.fixture
def system_listener(sandbox):
    """A UDP socket held open by a program in the router until the test ends."""
    code = ("import socket, sys\n"
            "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
            f"s.bind(('0.0.0.0', {SYSTEM_PORT}))\n"
            "print('bound', flush=True)\n"
            "sys.stdin.read()\n")
    proc = subprocess.Popen(sandbox.exec_args("python3", "-c", code), stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline() == "bound\n"
        yield SYSTEM_PORT
    finally:
        proc.stdin.close()
        proc.wait(10)


def twin_of(name):
    """A different server name that gets the same routing table number."""
    i = 0
    while route_priority(f"s{i}") != route_priority(name):
        i += 1
    return f"s{i}"


def ref(server, client, **extra):
    return {"server_name": server, "transport": "amneziawgv3", "client_name": client, **extra}


@pytest.fixture
def world(sgw, sandbox):
    """An enabled AWG3 uplink and a disabled AWG2 one; a running server with
    one issued client whose download was used, and a disabled server."""
    gw = sgw
    gw.create("wa3", "amneziawgv3", awg3_text(endpoint=f"{UP1}:51820"))
    gw.enable("wa3", "amneziawgv3")
    gw.create("wa2", "amneziawg", awg2_text(endpoint=f"{UP2}:51820"))
    ok(gw, "/v1/servers/create", server_body("cli", "amneziawgv3", 51830, 70, "wa3"))
    ok(gw, "/v1/servers/toggle", {"name": "cli", "enabled": True})
    token = ok(gw, "/v1/clients/create", ref("cli", "alice"))["download_token"]
    ok(gw, "/v1/clients/export", {"token": token})
    ok(gw, "/v1/servers/create", server_body("off", "amneziawgv3", 51832, 72, "wa3"))
    return gw


def new(**changes):
    """A valid new server on wa3 with the given keys replaced (None drops one)."""
    body = server_body("new", "amneziawgv3", 51834, 74, "wa3")
    body.update(changes)
    return {k: v for k, v in body.items() if v is not None}


def edit(server, **changes):
    """An edit of a server with its stored values and the given keys replaced."""
    third = {"cli": 70, "off": 72}.get(server, 76)
    port = {"cli": 51830, "off": 51832}.get(server, 51836)
    body = server_body(server, "amneziawgv3", port, third, "wa3", current_name=server,
                       current_transport="amneziawgv3")
    body.update(changes)
    return body


BAD_REQUESTS = [
    # Gateway layer.
    ("/v1/servers/create", new(colour="red"), 400, "BAD_REQUEST"),
    ("/v1/servers/create", b'{"name":"new",', 400, "BAD_REQUEST"),
    ("/v1/servers/create", new(listen_port="51834"), 400, "BAD_REQUEST"),
    ("/v1/servers/create", edit("cli"), 400, "BAD_REQUEST"),
    ("/v1/servers/toggle", {"name": "cli", "enabled": "no"}, 400, "BAD_REQUEST"),
    ("/v1/servers/create", new(transport="wireguard"), 400, "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"),
    ("/v1/servers/preview", new(transport="openvpn"), 400, "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"),
    ("/v1/clients", {"name": "cli", "transport": "wireguard"}, 400, "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"),
    ("/v1/clients/create", {**ref("cli", "bob"), "transport": "pptp"}, 400, "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"),
    ("/v1/servers/configuration", {"name": "cli", "transport": "openvpn"}, 400,
     "AWG_GATEWAY_SERVER_PROTOCOL_INVALID"),
    ("/v1/servers/create", new(access_mode="office"), 400, "AWG_GATEWAY_ACCESS_MODE_INVALID"),
    ("/v1/servers/create", new(access_mode="corporate", push_routes=["10.0.0.0/8", "10.0.0.1/8"]), 400,
     "AWG_GATEWAY_PUSH_ROUTE_INVALID"),
    ("/v1/servers/create", new(access_mode="corporate", push_routes=["fd00::/8"]), 400,
     "AWG_GATEWAY_PUSH_ROUTE_INVALID"),
    ("/v1/servers/update", edit("cli", access_mode="corporate", push_routes=["10.0.0.0/33"]), 400,
     "AWG_GATEWAY_PUSH_ROUTE_INVALID"),
    ("/v1/servers/create", new(egress_interface="wan0"), 400, "AWG_GATEWAY_EGRESS_INVALID"),
    ("/v1/servers/create", new(egress_interface="wa2"), 400, "AWG_GATEWAY_EGRESS_INVALID"),
    ("/v1/servers/create", new(egress_interface="@system:nosuch"), 400, "AWG_GATEWAY_EGRESS_INVALID"),
    ("/v1/servers/create", {**new(), "name": twin_of("cli")}, 409, "AWG_GATEWAY_ROUTE_CONFLICT"),
    ("/v1/servers/delete", {"name": "off"}, 400, "VPN_DELETE_CONFIRMATION_REQUIRED"),
    ("/v1/servers/delete", {"name": "off", "confirm": "yes"}, 400, "VPN_DELETE_CONFIRMATION_REQUIRED"),
    ("/v1/clients/revoke", ref("cli", "alice"), 400, "VPN_DELETE_CONFIRMATION_REQUIRED"),
    ("/v1/servers/toggle", {"name": "ghost", "enabled": True}, 404, "VPN_SERVER_NOT_FOUND"),
    ("/v1/servers/delete", {"name": "ghost", "confirm": True}, 404, "VPN_SERVER_NOT_FOUND"),
    ("/v1/servers/update", edit("ghost"), 404, "VPN_SERVER_NOT_FOUND"),
    ("/v1/clients/create", ref("ghost", "bob"), 400, "VPN_SERVER_NOT_FOUND"),
    ("/v1/clients/revoke", ref("cli", "nobody", confirm=True), 400, "VPN_SERVER_CLIENT_NOT_FOUND"),
    ("/v1/clients/prepare-export", ref("cli", "nobody"), 400, "VPN_SERVER_CLIENT_NOT_FOUND"),
    ("/v1/clients/create", ref("cli", "alice"), 400, "VPN_SERVER_CLIENT_EXISTS"),
    ("/v1/clients/export", {"token": "00" * 32}, 404, "VPN_CLIENT_EXPORT_NOT_FOUND"),
    # VPN layer.
    ("/v1/servers/create", new(name="a234567890123456"), 400, "VPN_INVALID_NAME"),
    ("/v1/servers/create", new(name="bad name"), 400, "VPN_INVALID_NAME"),
    ("/v1/clients/create", ref("cli", "bad name"), 400, "VPN_INVALID_NAME"),
    ("/v1/servers/create", new(listen_port=70000), 400, "VPN_SERVER_LISTEN_INVALID"),
    ("/v1/servers/create", new(listen_address="198.51.100.99"), 400, "VPN_SERVER_LISTEN_INVALID"),
    ("/v1/servers/create", new(client_network="fd00::/64"), 400, "VPN_SERVER_NETWORK_INVALID"),
    ("/v1/servers/create", new(client_network="10.74.0.0/25"), 400, "VPN_SERVER_NETWORK_INVALID"),
    ("/v1/servers/create", new(server_address="0.0.0.0/24", client_network="0.0.0.0/24"), 400,
     "VPN_SERVER_NETWORK_INVALID"),
    ("/v1/servers/create", new(dns=["resolver.example"]), 400, "VPN_CONFIG_INVALID"),
    ("/v1/servers/create", new(published_endpoint="203.0.113.2:0"), 400, "VPN_SERVER_ENDPOINT_REQUIRED"),
    ("/v1/servers/create", new(published_endpoint=":51834"), 400, "VPN_SERVER_ENDPOINT_REQUIRED"),
    ("/v1/servers/create", new(listen_port=51832), 400, "VPN_SERVER_LISTEN_CONFLICT"),
    ("/v1/servers/create", new(listen_port=SYSTEM_PORT), 400, "VPN_SERVER_LISTEN_CONFLICT"),
    ("/v1/servers/update", edit("off", listen_port=SYSTEM_PORT), 400, "VPN_SERVER_LISTEN_CONFLICT"),
    ("/v1/servers/create", new(server_address="192.168.10.200/24", client_network="192.168.10.0/24"), 400,
     "VPN_SERVER_NETWORK_OVERLAP"),
    ("/v1/servers/create", new(server_address="10.72.128.1/16", client_network="10.72.0.0/16"), 400,
     "VPN_SERVER_NETWORK_OVERLAP"),
    ("/v1/servers/create", server_body("cli", "amneziawgv3", 51834, 74, "wa3"), 409, "VPN_SERVER_EXISTS"),
    ("/v1/servers/create", new(current_name="cli", current_transport="amneziawgv3"), 400, "VPN_IDENTITY_IMMUTABLE"),
    ("/v1/servers/update", edit("cli", name="cli2"), 400, "VPN_IDENTITY_IMMUTABLE"),
    ("/v1/servers/update", edit("off", transport="amneziawg"), 400, "VPN_IDENTITY_IMMUTABLE"),
    ("/v1/servers/update", edit("cli", server_address="10.76.0.1/24", client_network="10.76.0.0/24"), 400,
     "VPN_SERVER_CLIENT_NETWORK_CONFLICT"),
]


def test_bad_requests_are_refused_and_change_nothing(world, sandbox, system_listener):
    gw, box = world, sandbox
    # The port of a system program is refused because it listens, not because
    # a server record holds it.
    assert f":{SYSTEM_PORT} " in box.run("ss", "-H", "-lun").stdout
    tree, router = gw.tree(), router_state(box)
    for path, body, status, code in BAD_REQUESTS:
        assert gw.call(path, body) == (status, error(code)), (path, body)
        assert gw.tree() == tree, (path, body)
        assert router_state(box) == router, (path, body)
    # The refusals were not the daemon's state: the same server is accepted
    # once its one fault is mended.
    assert ok(gw, "/v1/servers/create", new()) == mutation("created", "new", "amneziawgv3", False)


def rewrite_json(gw, inside, change):
    """Edits a state file in place, keeping its owner and mode."""
    data = gw.read_json(inside)
    change(data)
    with open(gw.path(inside), "w") as f:
        json.dump(data, f)


def test_invalid_client_list_is_refused_and_the_daemon_serves_on(world, sandbox):
    gw, box = world, sandbox
    clients = f"{SECRETS_DIR}/amneziawgv3--cli/clients.json"
    original = gw.read(clients)
    rewrite_json(gw, clients, lambda rows: [row.pop("created_at") for row in rows])
    tree, router = gw.tree(), router_state(box)
    for path, body in (("/v1/clients", {"name": "cli", "transport": "amneziawgv3"}),
                       ("/v1/clients/create", ref("cli", "bob")),
                       ("/v1/clients/revoke", ref("cli", "alice", confirm=True))):
        assert gw.call(path, body) == (400, error("VPN_STATE_INVALID")), path
        assert gw.tree() == tree, path
        assert router_state(box) == router, path
    assert gw.daemon.proc.poll() is None
    # Other servers are still served, and the mended list is read again.
    assert ok(gw, "/v1/clients", {"name": "off", "transport": "amneziawgv3"})["clients"] == []
    with open(gw.path(clients), "w") as f:
        f.write(original)
    listed = ok(gw, "/v1/clients", {"name": "cli", "transport": "amneziawgv3"})["clients"]
    assert [c["name"] for c in listed] == ["alice"]


def test_invalid_server_record_fails_status_without_a_crash(world, sandbox):
    gw = world
    record = f"{VPN_DIR}/servers/amneziawgv3--off.json"
    original = gw.read(record)
    rewrite_json(gw, record, lambda r: r["input"].__setitem__("client_network", "not-a-network"))
    for _ in range(2):
        assert gw.call("/v1/status", method="GET") == (503, error("VPN_STATE_INVALID"))
    assert gw.call("/v1/clients/export", {"token": "00" * 32}) == (404, error("VPN_CLIENT_EXPORT_NOT_FOUND"))
    assert gw.daemon.proc.poll() is None
    with open(gw.path(record), "w") as f:
        f.write(original)
    status = gateway_status(gw)
    assert [(s["name"], s["active"]) for s in status["servers"]] == [("cli", True), ("off", False)]


def test_status_waits_for_a_slow_change_and_answers_after_it(world, sandbox):
    gw, box = world, sandbox
    box.knob("start-delay", unit_name("amneziawgv3", "off"), "5")
    toggled = {}

    def enable():
        toggled["reply"] = gw.call("/v1/servers/toggle", {"name": "off", "enabled": True}, timeout=DAEMON_LIMIT)
        toggled["at"] = time.time()

    slow = threading.Thread(target=enable)
    slow.start()
    # The unit has been started and is coming up: the toggle holds the
    # service while it waits for it.
    wait_for(lambda: "active_at" in gw.unit("amneziawgv3", "off"), timeout=30, what="the slow start")
    up_at = gw.unit("amneziawgv3", "off")["active_at"]
    asked = time.time()
    code, reply = gw.call("/v1/status", method="GET", timeout=DAEMON_LIMIT)
    answered = time.time()
    slow.join(40)
    assert not slow.is_alive()
    assert toggled["reply"] == (200, mutation("enabled", "off", "amneziawgv3", True))
    timing = {"asked": asked - up_at, "toggled": toggled["at"] - up_at, "answered": answered - up_at}
    assert asked < toggled["at"], ("the status was not asked during the change", timing)
    assert up_at <= toggled["at"] <= answered, ("the status was answered beside the change", timing)
    assert answered - asked < 30, timing
    assert code == 200, reply
    # It saw the change complete, not half of it.
    assert {s["name"]: (s["active"], s["autostart"]) for s in reply["servers"]} == \
        {"cli": (True, True), "off": (True, True)}
    assert reply["routes"]["off"]["egress_interface"] == "wa3"
